#pragma once

// What the end-to-end scenarios share: a scratch folder, HEX files made by
// real tools from generated binaries with the flash image they must give,
// and readers for the status line that the tool leaves on standard output.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sim/chip/chip_model.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/sandbox_runner.h"
#include "support/temp_dir.h"

namespace e2e {

using testing_support::readText;
using testing_support::SandboxRun;
using testing_support::SignalOnOutput;

inline constexpr size_t kChecksumOffset = sim::kFlashSize - 4;
inline constexpr uint8_t kBlank = 0xFF;

// Short busy times: each wait for the chip's flash state machine still sees
// it busy at least once, and a run takes a few seconds.
inline const std::vector<std::string> kChipTimes = {"--erase-busy-us=1000", "--program-busy-us=200",
                                                    "--crc-busy-us=20000"};

inline std::vector<std::string> withChipTimes(std::vector<std::string> options) {
  options.insert(options.begin(), kChipTimes.begin(), kChipTimes.end());
  return options;
}

enum class Converter { Objcopy, SrecCat, HandWritten };

// Bytes of a binary placed at a flash address.
struct Piece {
  size_t address;
  size_t size;
};

// The status line draws in the order written: each piece of standard output
// that follows a carriage return, without its padding and newlines. Messages
// printed after a wipe come out as pieces of their own.
inline std::vector<std::string> draws(const std::string& out) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\r', at + 1);
    if (end == std::string::npos)
      end = out.size();
    std::string piece = out.substr(at, end - at);
    if (!piece.empty() && piece.front() == '\r')
      piece.erase(0, 1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\n'))
      piece.pop_back();
    if (!piece.empty())
      pieces.push_back(piece);
    at = end;
  }
  return pieces;
}

struct Draw {
  int sector = -1;   // -1 when the piece is not a status line
  std::string text;  // stage, detail or short-lived text after the address
};

inline Draw parseDraw(const std::string& piece) {
  static const std::regex line(R"(^[ 0-9.]{6}% Sector ([ 0-9]{2})/63 addr=0x[0-9A-F]{6} (.*)$)");
  std::smatch match;
  if (!std::regex_match(piece, match, line))
    return {};
  return {std::stoi(match[1].str()), match[2].str()};
}

inline std::vector<Draw> statusDraws(const std::string& out) {
  std::vector<Draw> result;
  for (const std::string& piece : draws(out)) {
    const Draw d = parseDraw(piece);
    if (d.sector >= 0)
      result.push_back(d);
  }
  return result;
}

inline bool hasDraw(const std::string& out, int sector, const std::string& text) {
  const std::vector<Draw> all = statusDraws(out);
  return std::any_of(all.begin(), all.end(),
                     [&](const Draw& d) { return d.sector == sector && d.text == text; });
}

inline std::string finalDraw(const std::string& out) {
  const std::vector<std::string> all = draws(out);
  return all.empty() ? "" : all.back();
}

// The sectors in the order the tool started erasing them.
inline std::vector<int> erasedSectors(const std::string& out) {
  std::vector<int> sectors;
  for (const Draw& d : statusDraws(out))
    if (d.text == "Erasing")
      sectors.push_back(d.sector);
  return sectors;
}

// The status texts drawn after the last draw that contains `marker`.
inline std::vector<std::string> textsAfterLast(const std::string& out, const std::string& marker) {
  const std::vector<Draw> all = statusDraws(out);
  std::vector<std::string> texts;
  for (const Draw& d : all) {
    if (d.text.find(marker) != std::string::npos)
      texts.clear();
    else
      texts.push_back(d.text);
  }
  return texts;
}

inline std::vector<int> ascending(int from, int to) {
  std::vector<int> numbers;
  for (int i = from; i <= to; ++i)
    numbers.push_back(i);
  return numbers;
}

inline int occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

inline bool hasOnlyWipes(const std::string& text) {
  return text.find_first_not_of("\r ") == std::string::npos;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    dir_ = scratch_.path();
  }

  std::string path(const std::string& name) const { return scratch_.file(name); }

  void writeFile(const std::string& file, const void* data, size_t size) const {
    testing_support::writeText(file, std::string_view(static_cast<const char*>(data), size));
  }

  // Makes a HEX file of the pieces (code-like bytes from a fixed seed) with
  // the converter and returns its path; `image` becomes the flash that the
  // file must give: blank elsewhere, the checksum in the last four bytes.
  std::string makeHex(Converter converter, const std::vector<Piece>& pieces,
                      std::vector<uint8_t>& image) {
    image.assign(sim::kFlashSize, kBlank);
    std::mt19937 random(static_cast<unsigned>(pieces.size() * 7919 + 1));
    std::string sources;
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::vector<uint8_t> bytes(pieces[i].size);
      for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random() % 3 == 0 ? random() % 16 : random());
      const std::string bin = path("piece" + std::to_string(i) + ".bin");
      writeFile(bin, bytes.data(), bytes.size());
      std::copy(bytes.begin(), bytes.end(),
                image.begin() + static_cast<std::ptrdiff_t>(pieces[i].address));
      sources += " " + bin + " -binary -offset " + std::to_string(pieces[i].address);
    }
    sim::storeChecksum(image);

    const std::string hex = path("image.hex");
    std::string command;
    switch (converter) {
      case Converter::Objcopy:
        // objcopy takes one binary; past 64 KB it writes segment records.
        command = "objcopy -I binary -O ihex " + path("piece0.bin") + " " + hex;
        EXPECT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces.front().address, 0u);
        break;
      case Converter::SrecCat:
        command = "srec_cat" + sources + " -o " + hex + " -intel";
        break;
      case Converter::HandWritten: {
        // Blank data and the end-of-file record: the image stays all 0xFF.
        const std::string blank = ":01000000FF00\n:00000001FF\n";
        EXPECT_TRUE(pieces.empty());
        writeFile(hex, blank.data(), blank.size());
        return hex;
      }
    }
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return hex;
  }

  std::string writeImage(const std::vector<uint8_t>& image) const {
    const std::string file = path("expected.bin");
    writeFile(file, image.data(), image.size());
    return file;
  }

  // A stand-in for the tool that runs it on `ttyPath` in place of the
  // simulated chip's pty.
  std::string toolOnTty(const std::string& ttyPath) const {
    const std::string script = path("tool-on-tty");
    testing_support::writeText(
        script,
        "#!/bin/sh\nexec '" + std::string(UARTFLASH_BINARY) + "' \"$1\" '" + ttyPath + "'\n", true);
    return script;
  }

  SandboxRun run(const std::vector<std::string>& options, const std::string& hexFile,
                 const std::vector<std::string>& toolArgs = {},
                 const std::optional<SignalOnOutput>& trigger = std::nullopt) {
    testing_support::SandboxCall call;
    call.reportPath = path("report");
    call.args = testing_support::builtToolArgs(options, hexFile, toolArgs);
    call.trigger = trigger;
    return testing_support::runSandbox(call);
  }

  testing_support::TempDir scratch_{"uartflash-e2e"};
  std::string dir_;
};

}  // namespace e2e

// Whatever a failed check needs to show about a run.
#define E2E_RUN_TRACE(r)                                 \
  "exit " << (r).status << "\n--- stderr\n"              \
          << (r).err << (r).summary << "--- last draw\n" \
          << ::e2e::finalDraw((r).out)

namespace e2e {

// A run that flashed its image exactly, through one reset, without a word on
// standard error.
inline void expectCleanFlash(const SandboxRun& r) {
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
  EXPECT_EQ(r.value("crc_passed"), "1");
  EXPECT_EQ(r.value("resets"), "1");
  EXPECT_EQ(r.err, "");
}

}  // namespace e2e
