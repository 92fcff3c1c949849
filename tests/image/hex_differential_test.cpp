// The HEX reader against an independent one, srec_cat (Debian's srecord), on
// generated files: random records of every type under random bases, joined
// files, and files damaged the ways files are (blanks, case, line ends,
// truncations, flipped digits, lines run together). Each file is accepted by
// both with the same image, or refused by both, or it falls under one of the
// rules below, each a documented difference of the tool's own.
//
// Seeded and bounded: UARTFLASH_HEX_DIFF_FILES files (default kDefaultFiles)
// or, when set, UARTFLASH_HEX_DIFF_SECONDS of files, from
// UARTFLASH_HEX_DIFF_SEED, from file UARTFLASH_HEX_DIFF_FIRST (default 0) on.
// A file on which the two disagree is kept in UARTFLASH_HEX_DIFF_FINDINGS
// (default /tmp) and named in the failure; FIRST=N FILES=1 makes it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "console/quoted_text.h"
#include "console/status_line.h"
#include "image/hex_reader.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/capture.h"
#include "support/hex_record.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::hexRecord;
using testing_support::TempDir;

constexpr int kDefaultFiles = 250;
constexpr unsigned kDefaultSeed = 16;
constexpr int kMaxReportedFindings = 5;
constexpr uint64_t kFlashBytes = 0x20000;
constexpr uint64_t kChecksumAt = kFlashBytes - 4;
constexpr size_t kLongestLine = 1024;  // the reader's limit, line end excluded
// Files both sides accept: 18 % of the default run (12 % with seed 3). Far
// fewer means the generator has stopped making sound files and the
// agreement proves little.
// Judged on runs of the default length or longer (UARTFLASH_HEX_DIFF_FILES,
// _SECONDS): on a short one chance alone may bring the share that low.
constexpr unsigned long kMinBothAcceptPercent = 8;
constexpr unsigned long kFloorFromFiles = kDefaultFiles;

// ---------------------------------------------------------------------------
// The rules: where the tool differs from srec_cat on purpose.
//
// The tool accepts, srec_cat refuses. Each is undone in the text srec_cat is
// given (a line at a time, where srec_cat names it), and the file compared
// again:
//   kBlanksAfterRecord  "end-of-line expected" for blanks or extra CRs after a
//       record: editors and tools leave them; they cannot hide a record.
//   kUnknownType  "record type not recognised": the tool skips a record of an
//       unknown type with a notice; it carries nothing for the flash.
//   kEndOfFileData  "EOF data length field must be zero": the data of an
//       end-of-file record say nothing about the flash.
//   kAddressField  "address field must be zero" for an extended address
//       record: the tool ignores that field, which has no meaning there.
//   kPartWithoutData  "file contains no data" for one of several joined
//       files: the file as a whole has data.
//
// The tool refuses, srec_cat accepts: the tool must refuse.
//   kJunkLine  a line that does not start with ':' (srec_cat skips it with a
//       warning): it may be a damaged record.
//   kNoEndOfFile  the last record is no end-of-file record (srec_cat warns):
//       the file may be truncated.
//   kOutsideFlash  data outside 0 to 0x1FFFF: the flash holds 128 KB.
//   kNoData  no data byte at all: a blank image would only erase the chip.
//   kLongLine  a line of more than 1024 characters: the reader reads in a
//       fixed buffer, and no record is that long.
//   kChecksumBytes  data at 0x1FFFC to 0x1FFFF other than 0xFF padding or the
//       image checksum itself: the tool stores the checksum there.
//   kEmptyRecordOutside  a data record without bytes that starts past the
//       flash (srec_cat ignores empty records): the tool refuses every data
//       record outside, a sign of a wrong base. Known by the tool's message,
//       whose second line must be a record of byte count 00.
//
// srec_cat is given the file without its start address records, types 03
// and 05 (kStartRecords): the tool skips them, as they give only where the
// processor starts; srec_cat takes a 03 as a sign of segmented addressing and
// a 05 of linear addressing, and so wraps records that cross 64 KB where the
// tool does not, or the other way round. The tool goes by the base records
// alone: segmented after a 02, linear after a 04 or without either.
//
// And one for the oracle itself, kJoinedFiles: srec_cat stops at the first
// end-of-file record, the tool reads on, each joined file from base 0. The
// file is cut after each end-of-file record, and srec_cat is given the pieces
// as files of their own.
// ---------------------------------------------------------------------------

// Every byte srec_cat placed, in the order of its output.
struct Placed {
  uint64_t address;
  uint8_t value;
};

struct SrecOutcome {
  bool accepted = false;
  std::vector<Placed> bytes;
  std::string messages;  // srec_cat's standard error, warnings included
};

bool hasText(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Generating files

class FileMaker {
 public:
  explicit FileMaker(uint32_t seed) : random_(seed) {}

  std::string make() {
    std::vector<std::string> lines;
    const int files = chance(25) ? 2 + pick(2) : 1;
    for (int f = 0; f < files; ++f)
      addFile(lines);
    return damage(lines);
  }

 private:
  bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
  int pick(int count) { return static_cast<int>(random_() % static_cast<unsigned>(count)); }
  uint8_t byte() { return static_cast<uint8_t>(random_()); }

  std::vector<uint8_t> bytes(size_t count) {
    std::vector<uint8_t> data(count);
    for (uint8_t& b : data)
      b = chance(10) ? 0xFF : byte();
    return data;
  }

  // Bases that land in the flash, at its top, just past it, and anywhere.
  std::vector<uint8_t> baseValue(bool segment) {
    static const uint16_t kLinear[] = {0x0000, 0x0001, 0x0001, 0x0002, 0xFFFF};
    static const uint16_t kSegment[] = {0x0000, 0x1000, 0x1000, 0x0FFF, 0x1F00, 0x2000, 0xF000};
    uint16_t value =
        segment ? kSegment[pick(std::size(kSegment))] : kLinear[pick(std::size(kLinear))];
    if (chance(10))
      value = static_cast<uint16_t>(random_());
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  }

  std::string baseRecord() {
    const bool segment = chance(40);
    std::vector<uint8_t> value = baseValue(segment);
    if (chance(3))
      value.resize(static_cast<size_t>(pick(4)));  // a wrong length
    return hexRecord(segment ? 0x02 : 0x04, chance(90) ? 0 : static_cast<uint16_t>(random_()),
                     value);
  }

  void addFile(std::vector<std::string>& lines) {
    if (chance(60))
      lines.push_back(baseRecord());
    uint16_t next = chance(50) ? 0 : static_cast<uint16_t>(random_() & 0xFFF0);
    std::vector<uint8_t> lastData;
    uint16_t lastAddress = 0;
    const int records = 1 + pick(24);
    for (int r = 0; r < records; ++r) {
      const int what = pick(100);
      if (what < 62) {
        const size_t count = chance(3) ? static_cast<size_t>(pick(256)) : 1 + pick(32);
        lastAddress = chance(85) ? next : static_cast<uint16_t>(random_());
        lastData = bytes(count);
        lines.push_back(hexRecord(0x00, lastAddress, lastData));
        next = static_cast<uint16_t>(lastAddress + count);
      } else if (what < 67 && !lastData.empty()) {
        // The same bytes again, or with one of them changed.
        std::vector<uint8_t> again = lastData;
        if (chance(50))
          again[static_cast<size_t>(pick(static_cast<int>(again.size())))] ^= 0x5A;
        lines.push_back(hexRecord(0x00, lastAddress, again));
      } else if (what < 74) {
        lines.push_back(baseRecord());
      } else if (what < 78) {
        // The top of the flash, where the checksum goes.
        lines.push_back(hexRecord(0x04, 0, {0x00, 0x01}));
        const uint16_t at = static_cast<uint16_t>(0xFFF0 + pick(16));
        std::vector<uint8_t> data = bytes(static_cast<size_t>(1 + pick(0x10000 - at)));
        if (chance(50))
          std::fill(data.begin(), data.end(), 0xFF);
        lines.push_back(hexRecord(0x00, at, data));
      } else if (what < 80) {
        // Across the end of the 64 KB that the base opens.
        const auto at = static_cast<uint16_t>(0xFFFF - pick(16));
        lines.push_back(hexRecord(0x00, at, bytes(static_cast<size_t>(1 + pick(32)))));
      } else if (what < 82) {
        lines.push_back(hexRecord(0x00, static_cast<uint16_t>(random_()), {}));
      } else if (what < 88) {
        lines.push_back(hexRecord(chance(50) ? 0x03 : 0x05, 0, bytes(4)));
      } else if (what < 91) {
        lines.push_back(hexRecord(static_cast<uint8_t>(6 + pick(250)), 0, bytes(pick(4))));
      } else if (what < 94) {
        lines.push_back(hexRecord(0x01, 0, chance(50) ? bytes(1) : std::vector<uint8_t>{}));
      }
    }
    if (chance(95))
      lines.push_back(hexRecord(0x01, 0, {}));
  }

  // Line by line, then the line ends and a cut.
  std::string damage(std::vector<std::string>& lines) {
    const bool damaged = chance(60);
    std::vector<std::string> out;
    for (std::string line : lines) {
      if (damaged) {
        if (chance(5))
          std::transform(line.begin(), line.end(), line.begin(),
                         [](char c) { return static_cast<char>(tolower(c)); });
        if (chance(2))
          line[1 + static_cast<size_t>(pick(static_cast<int>(line.size()) - 1))] ^= 0x01;
        if (chance(3))
          line += chance(50) ? " " : " \t";
        if (chance(2))
          line +=
              chance(50) ? "ZZ" : lines[static_cast<size_t>(pick(static_cast<int>(lines.size())))];
        if (chance(2))
          line = " " + line;
        if (chance(2))
          line += std::string(kLongestLine + 1 - std::min(line.size(), kLongestLine), ' ');
        if (chance(2))
          continue;  // a lost line
        if (chance(2))
          out.push_back(chance(50) ? "" : chance(50) ? "\r" : chance(50) ? "  " : "junk");
      }
      out.push_back(line);
    }
    const std::string lineEnd = damaged && chance(30) ? (chance(70) ? "\r\n" : "\r\r\n") : "\n";
    std::string text;
    for (const std::string& line : out)
      text += line + lineEnd;
    if (damaged && chance(10))
      text.resize(static_cast<size_t>(pick(static_cast<int>(text.size()) + 1)));
    return text;
  }

  std::mt19937 random_;
};

// ---------------------------------------------------------------------------
// srec_cat's side

// The file's lines without their line feeds.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string withoutCRs(std::string line) {
  while (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

bool isEndOfFileRecord(const std::string& line) {
  const std::string text = withoutCRs(line);
  return text.size() >= 9 && text[0] == ':' && text[7] == '0' && text[8] == '1';
}

// A record with the right length and checksum, blanks after it allowed.
bool isWellFormed(const std::string& line) {
  const std::string text = line.substr(0, line.find_last_not_of(" \t\r") + 1);
  if (text.size() < 11 || text[0] != ':' || text.size() % 2 == 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
    return false;
  unsigned sum = 0;
  for (size_t at = 1; at < text.size(); at += 2)
    sum += static_cast<unsigned>(std::stoul(text.substr(at, 2), nullptr, 16));
  return (sum & 0xFF) == 0 && text.size() == 11 + 2 * std::stoul(text.substr(1, 2), nullptr, 16);
}

// kJoinedFiles: the pieces after each end-of-file record; a last piece of
// blank lines only is no file. kStartRecords: without those records.
std::vector<std::vector<std::string>> joinedFiles(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> files(1);
  for (const std::string& line : lines) {
    const bool start = isWellFormed(line) && line[7] == '0' && (line[8] == '3' || line[8] == '5');
    files.back().push_back(start ? "" : line);
    if (isEndOfFileRecord(line))
      files.emplace_back();
  }
  const auto& last = files.back();
  if (std::all_of(last.begin(), last.end(),
                  [](const std::string& l) { return withoutCRs(l).empty(); }))
    files.pop_back();
  return files;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "@ADDRESS" starts a run of bytes, each two hex digits.
std::vector<Placed> parseVmem(const std::string& text) {
  std::vector<Placed> bytes;
  std::istringstream in(text);
  uint64_t address = 0;
  for (std::string word; in >> word;) {
    if (word.starts_with("/*")) {
      std::string rest;
      std::getline(in, rest);
    } else if (word.starts_with("@")) {
      address = std::stoull(word.substr(1), nullptr, 16);
    } else {
      bytes.push_back({address++, static_cast<uint8_t>(std::stoul(word, nullptr, 16))});
    }
  }
  return bytes;
}

SrecOutcome runSrecCat(const TempDir& dir, const std::vector<std::vector<std::string>>& files) {
  std::string command = "srec_cat '('";
  for (size_t f = 0; f < files.size(); ++f) {
    std::string text;
    for (const std::string& line : files[f])
      text += line + "\n";
    // Piece by piece: GCC 12 at -O3 reports a false -Wrestrict on " " + text.
    std::string name = "part";
    name += std::to_string(f);
    name += ".hex";
    command += ' ';
    command += dir.write(name, text);
    command += " -intel";
  }
  const std::string out = dir.file("srec.vmem");
  const std::string err = dir.file("srec.err");
  command += " ')' -o " + out + " -vmem 8 2>" + err;
  const int status = std::system(command.c_str());
  SrecOutcome outcome;
  outcome.accepted = status == 0;
  // srec_cat wraps long messages onto indented lines: one line each.
  const std::string wrapped = readAll(err);
  for (size_t at = 0; at < wrapped.size(); ++at) {
    if (wrapped.compare(at, 5, "\n    ") == 0) {
      outcome.messages += ' ';
      at += 4;
    } else {
      outcome.messages += wrapped[at];
    }
  }
  if (outcome.accepted)
    outcome.bytes = parseVmem(readAll(out));
  return outcome;
}

// srec_cat's refusal: which of the pieces, which line (from 1), and why.
struct Refusal {
  size_t file = 0;
  size_t line = 0;
  std::string why;
};

Refusal parseRefusal(const std::string& messages) {
  // "srec_cat: DIR/partF.hex: LINE: WHY", after any warnings.
  std::istringstream in(messages);
  Refusal refusal;
  for (std::string text; std::getline(in, text);) {
    const size_t part = text.find("/part");
    if (part == std::string::npos || hasText(text, ": warning: "))
      continue;
    const size_t colon = text.find(": ", part);
    if (colon == std::string::npos)
      continue;
    refusal.file = std::stoul(text.substr(part + 5));
    refusal.line = std::stoul(text.substr(colon + 2));
    refusal.why = text.substr(text.find(": ", colon + 2) + 2);
  }
  return refusal;
}

// The line as srec_cat takes it, if a rule lets the tool accept what
// srec_cat refused; false when no rule applies.
bool undoLeniency(const Refusal& refusal, std::vector<std::vector<std::string>>& files) {
  if (refusal.file >= files.size())
    return false;
  std::vector<std::string>& lines = files[refusal.file];
  if (hasText(refusal.why, "file contains no data")) {  // kPartWithoutData
    if (files.size() < 2)
      return false;
    files.erase(files.begin() + static_cast<ptrdiff_t>(refusal.file));
    return true;
  }
  if (refusal.line == 0 || refusal.line > lines.size())
    return false;
  std::string& line = lines[refusal.line - 1];
  if (hasText(refusal.why, "record type not recognised")) {  // kUnknownType
    line.clear();
    return true;
  }
  if (hasText(refusal.why, "address field must be zero") && line.size() >= 11) {  // kAddressField
    const size_t count = std::stoul(line.substr(1, 2), nullptr, 16);
    std::vector<uint8_t> data;
    for (size_t i = 0; i < count; ++i)
      data.push_back(static_cast<uint8_t>(std::stoul(line.substr(9 + 2 * i, 2), nullptr, 16)));
    line = hexRecord(static_cast<uint8_t>(std::stoul(line.substr(7, 2), nullptr, 16)), 0, data);
    return true;
  }
  if (hasText(refusal.why, "EOF data length field must be zero")) {  // kEndOfFileData
    line = ":00000001FF";
    return true;
  }
  if (hasText(refusal.why, "end-of-line expected") && line.size() >= 3 &&
      isxdigit(static_cast<unsigned char>(line[1])) != 0 &&
      isxdigit(static_cast<unsigned char>(line[2])) != 0) {  // kBlanksAfterRecord
    const size_t length = 11 + 2 * std::stoul(line.substr(1, 2), nullptr, 16);
    if (line.size() > length && line.find_first_not_of(" \t\r", length) == std::string::npos) {
      line.resize(length);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The comparison

enum class Outcome { BothAccept, BothRefuse, RuleRefuses, Disagree };

struct Verdict {
  Outcome outcome = Outcome::Disagree;
  std::string why;
};

Verdict compare(const std::string& text, const TempDir& dir) {
  const std::vector<std::string> lines = splitLines(text);
  Console console;
  CapturedOutput capture;
  const FirmwareImage image = readHexFile(console, dir.write("file.hex", text).c_str());
  capture.finish();
  const bool toolAccepted = !image.empty();

  std::vector<std::vector<std::string>> files = joinedFiles(lines);
  SrecOutcome srec;
  if (!files.empty()) {
    for (;;) {
      srec = runSrecCat(dir, files);
      if (srec.accepted || !undoLeniency(parseRefusal(srec.messages), files))
        break;
    }
  }
  // The tool's message, after its wipes of the status line.
  const std::string& err = capture.err();
  const std::string told =
      "tool: " + escapedText(err.substr(err.find_last_of('\r') + 1)) + "\n" + srec.messages;
  if (!srec.accepted) {
    if (toolAccepted)
      return {Outcome::Disagree, "the tool accepts what srec_cat refuses\n" + told};
    return {Outcome::BothRefuse, ""};
  }

  // Whatever srec_cat accepts, the tool must refuse under these rules.
  const bool junkLine = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    const std::string text = withoutCRs(line);
    return !text.empty() && text[0] != ':';
  });
  // srec_cat's warning is lost where kPartWithoutData dropped the last piece.
  const auto lastRecord = std::find_if(lines.rbegin(), lines.rend(),
                                       [](const std::string& l) { return !withoutCRs(l).empty(); });
  const bool noEndOfFile = hasText(srec.messages, "no end-of-file record") ||
                           (lastRecord != lines.rend() && !isEndOfFileRecord(*lastRecord));
  const bool longLine = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.size() > kLongestLine + (line.ends_with('\r') ? 1 : 0);
  });
  std::vector<uint8_t> flash(kFlashBytes, 0xFF);
  bool outside = false;
  for (const Placed& p : srec.bytes) {
    if (p.address >= kFlashBytes)
      outside = true;
    else
      flash[p.address] = p.value;
  }
  const uint32_t crc = sim::crc32Mpeg2(std::span<const uint8_t>(flash.data(), kChecksumAt));
  bool checksumBytes = false;
  bool allBlank = true;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t stored = static_cast<uint8_t>(crc >> (24 - 8 * i));
    allBlank = allBlank && flash[kChecksumAt + i] == 0xFF;
    checksumBytes = checksumBytes || flash[kChecksumAt + i] != stored;
  }
  checksumBytes = checksumBytes && !allBlank;
  const bool mustRefuse =
      junkLine || noEndOfFile || longLine || outside || srec.bytes.empty() || checksumBytes;
  if (mustRefuse) {
    if (toolAccepted)
      return {Outcome::Disagree, "the tool accepts a file that a rule refuses\n" + told};
    return {Outcome::RuleRefuses, ""};
  }
  if (!toolAccepted) {
    const size_t outside = err.find(" is outside buffer\n");
    if (outside != std::string::npos && err.find("\r:00", outside) != std::string::npos)
      return {Outcome::RuleRefuses, ""};  // kEmptyRecordOutside
    return {Outcome::Disagree, "the tool refuses what srec_cat accepts\n" + told};
  }
  for (size_t i = 0; i < 4; ++i)
    flash[kChecksumAt + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  const auto differs = std::mismatch(flash.begin(), flash.end(), image.begin());
  if (differs.first != flash.end()) {
    std::ostringstream where;
    where << "the images differ first at 0x" << std::hex << (differs.first - flash.begin())
          << ": srec_cat " << unsigned{*differs.first} << ", the tool "
          << unsigned{*differs.second};
    return {Outcome::Disagree, where.str() + "\n" + told};
  }
  return {Outcome::BothAccept, ""};
}

unsigned long fromEnvironment(const char* name, unsigned long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : otherwise;
}

TEST(HexDifferential, ReaderAgreesWithSrecCat) {
  const auto seed = static_cast<uint32_t>(fromEnvironment("UARTFLASH_HEX_DIFF_SEED", kDefaultSeed));
  const unsigned long files = fromEnvironment("UARTFLASH_HEX_DIFF_FILES", kDefaultFiles);
  const unsigned long seconds = fromEnvironment("UARTFLASH_HEX_DIFF_SECONDS", 0);
  const char* findingsDir = std::getenv("UARTFLASH_HEX_DIFF_FINDINGS");
  const std::string findings = findingsDir != nullptr ? findingsDir : "/tmp";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  TempDir dir("uartflash-hexdiff");
  ASSERT_TRUE(dir.ok());
  unsigned long compared = 0;
  unsigned long tally[4] = {};  // by Outcome
  int found = 0;
  for (auto index = static_cast<uint32_t>(fromEnvironment("UARTFLASH_HEX_DIFF_FIRST", 0));
       seconds != 0 ? std::chrono::steady_clock::now() < deadline : compared < files; ++index) {
    const std::string text = FileMaker(seed * 1000003u + index).make();
    const Verdict verdict = compare(text, dir);
    ++compared;
    ++tally[static_cast<int>(verdict.outcome)];
    if (verdict.outcome != Outcome::Disagree)
      continue;
    const std::string kept =
        findings + "/hexdiff-" + std::to_string(seed) + "-" + std::to_string(index) + ".hex";
    testing_support::writeText(kept, text);
    ADD_FAILURE() << "seed " << seed << ", file " << index << " (kept as " << kept
                  << "): " << verdict.why;
    if (++found == kMaxReportedFindings)
      break;
  }
  RecordProperty("files_compared", static_cast<int>(compared));
  std::cout << "hex differential: " << compared << " files compared (seed " << seed
            << "): " << tally[0] << " accepted by both with the same image, " << tally[1]
            << " refused by both, " << tally[2] << " refused by a rule, " << tally[3]
            << " disagreements\n";
  if (compared >= kFloorFromFiles) {
    EXPECT_GE(tally[0] * 100, compared * kMinBothAcceptPercent)
        << "too few files accepted by both: the generator makes too few sound files";
  }
}

}  // namespace
