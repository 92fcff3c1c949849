#pragma once

// The real keeper and tool (UARTFLASH_KEEPER_BINARY, UARTFLASH_BINARY)
// against the sandbox's chip, one session after
// another on the same flash: the fixed paths /etc/default and /var/lib are
// bind mounts of the test's own folders inside the sandbox's mount
// namespace. Firmware files with the images the tool makes of them, the
// sessions (a command as it is, traced, cut, or cut with its tool) and what
// the chip then holds.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/hex_record.h"
#include "support/sandbox_runner.h"
#include "support/temp_dir.h"

namespace keeper_sandbox {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::SandboxRun;
using testing_support::writeText;

inline constexpr size_t kSectorSize = 2048;
inline constexpr int kRecordSize = 32;

// Where the keeper changes a file or starts a process; names unknown to this
// machine's system call table are skipped (the leading '?').
inline const std::vector<std::string> kCutPoints = {
    "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat",
    "rmdir",  "fsync",    "fdatasync", "clone",  "clone3",   "fork",  "vfork"};

// Inside the sandbox: the keeper's fixed paths become the test's folders,
// then one of: "run ARGS" (the keeper as it is), "count LOG ARGS" (the
// command traced, nothing injected), "cut
// NAME N ARGS" (killed at the N-th call of NAME), "power-cut ARGS" (the
// command and its tool killed at once when the sandbox sends SIGHUP), or
// "then COMMANDS" (keeper commands one after another, their exit statuses
// noted, status last into status.out).
inline constexpr const char* kSession = R"(#!/bin/sh
w=$1
keeper=$2
shift 2
mount --bind "$w/etc-default" /etc/default || exit 125
mount --bind "$w/var-lib" /var/lib || exit 125
mode=$1
shift
# LeakSanitizer cannot run under a tracer: a sanitized keeper is traced without it.
untraced_leaks="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
case $mode in
  run)
    exec "$keeper" "$@"
    ;;
  count)
    log=$1
    shift
    exec env ASAN_OPTIONS="$untraced_leaks" strace -o "$log" -e trace="$TRACED" "$keeper" "$@"
    ;;
  cut)
    name=$1 n=$2
    shift 2
    exec env ASAN_OPTIONS="$untraced_leaks" strace -o /dev/null -e trace="?$name" -e inject="?$name:signal=KILL:when=$n" "$keeper" "$@"
    ;;
  power-cut)
    "$keeper" "$@" &
    k=$!
    trap 'kill -KILL $(ps -o pid= --ppid $k) $k 2>/dev/null' HUP
    # The first wait ends with the signal, the second with the keeper.
    wait $k
    wait $k
    ;;
  then)
    : >"$w/exits"
    for c in "$@"; do
      "$keeper" "$c" >>"$w/then.out" 2>&1
      echo "$c=$?" >>"$w/exits"
    done
    "$keeper" status >"$w/status.out"
    ;;
esac
)";

inline std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : separator) + word;
  return text;
}

// A firmware with data in sectors 0 and 40 only: a flash writes little.
inline std::string makeFirmware(uint32_t seed) {
  std::mt19937 random(seed);
  std::string hex = testing_support::hexRecord(4, 0, {0, 0}) + "\n";
  for (const size_t base : {size_t{0}, 40 * kSectorSize}) {
    for (size_t at = 0; at < kSectorSize; at += kRecordSize) {
      std::vector<uint8_t> data(kRecordSize);
      for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(random());
      const size_t address = base + at;
      if (address > 0xFFFF) {
        hex += testing_support::hexRecord(4, 0, {0, static_cast<uint8_t>(address >> 16)}) + "\n";
      }
      hex += testing_support::hexRecord(0, static_cast<uint16_t>(address & 0xFFFF), data) + "\n";
    }
  }
  return hex + testing_support::hexRecord(1, 0, {}) + "\n";
}

class KeeperSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(system("command -v strace >/dev/null"), 0)
        << "strace is missing (scripts/setup-debian)";
    w_ = dir_.path();
    fs::create_directories(w_ + "/etc-default");
    fs::create_directories(w_ + "/var-lib/uartflash");
    writeText(w_ + "/session", kSession, true);
    const std::map<std::string, uint32_t> seeds = {{"fw-a", 1}, {"fw-b", 2}, {"factory", 3}};
    for (const auto& [name, seed] : seeds) {
      writeText(w_ + "/" + name + ".hex", makeFirmware(seed));
      // The image a flash puts on the chip, as the tool makes it.
      const std::string command = std::string(UARTFLASH_BINARY) + " --check --save-image " + w_ +
                                  "/" + name + ".bin " + w_ + "/" + name + ".hex >/dev/null";
      ASSERT_EQ(system(command.c_str()), 0) << command;
      images_[name] = readText(w_ + "/" + name + ".bin");
    }
    writeText(w_ + "/etc-default/uartflash",
              "UARTFLASH_TTY=" + w_ + "/ttyZW\nUARTFLASH_RESET=22\nFACTORY_FIRMWARE=" + w_ +
                  "/factory.hex\nBEFORE_FLASH=\"echo before >>" + w_ +
                  "/hooks\"\nAFTER_FLASH=\"echo after >>" + w_ + "/hooks\"\n");
    // The chip left the factory with the factory firmware.
    fs::copy_file(w_ + "/factory.bin", w_ + "/flash.bin");
  }

  // One sandbox session on the chip as the last one left it.
  SandboxRun session(const std::vector<std::string>& words,
                     const std::vector<std::string>& chipOptions = {}) {
    testing_support::SandboxCall call;
    call.reportPath = w_ + "/report";
    call.args = {
        "--tty-link",          w_ + "/ttyZW",     "--erase-busy-us=1000", "--program-busy-us=200",
        "--crc-busy-us=20000", "--initial-flash", w_ + "/flash.bin",      "--dump-flash",
        w_ + "/dumped.bin"};
    call.args.insert(call.args.end(), chipOptions.begin(), chipOptions.end());
    call.args.insert(call.args.end(),
                     {"--command", "--", w_ + "/session", w_, UARTFLASH_KEEPER_BINARY});
    call.args.insert(call.args.end(), words.begin(), words.end());
    call.environment = {{"TRACED", joined(questioned(), ",")}};
    SandboxRun run = testing_support::runSandbox(call);
    if (fs::exists(w_ + "/dumped.bin"))
      fs::rename(w_ + "/dumped.bin", w_ + "/flash.bin");
    return run;
  }

  static std::vector<std::string> questioned() {
    std::vector<std::string> names;
    for (const std::string& name : kCutPoints)
      names.push_back("?" + name);
    return names;
  }

  // Runs keeper commands one after another; their exit statuses.
  std::map<std::string, std::string> then(const std::vector<std::string>& commands) {
    std::vector<std::string> words = {"then"};
    words.insert(words.end(), commands.begin(), commands.end());
    const SandboxRun r = session(words);
    EXPECT_EQ(r.status, 0) << r.err << r.summary;
    return testing_support::readKeyValues(w_ + "/exits");
  }

  std::map<std::string, std::string> status() {
    return testing_support::readKeyValues(w_ + "/status.out");
  }

  // Which firmware's image the chip holds; "" for none of them.
  std::string chipHolds() const {
    const std::string flash = readText(w_ + "/flash.bin");
    for (const auto& [name, image] : images_)
      if (flash == image)
        return name;
    return "";
  }

  // The state and the chip as they are, to start each cut from.
  void saveStart() {
    fs::remove_all(w_ + "/start");
    fs::create_directories(w_ + "/start");
    fs::copy(w_ + "/var-lib", w_ + "/start/var-lib", fs::copy_options::recursive);
    fs::copy_file(w_ + "/flash.bin", w_ + "/start/flash.bin");
  }
  void restoreStart() {
    fs::remove_all(w_ + "/var-lib");
    fs::copy(w_ + "/start/var-lib", w_ + "/var-lib", fs::copy_options::recursive);
    fs::copy_file(w_ + "/start/flash.bin", w_ + "/flash.bin", fs::copy_options::overwrite_existing);
  }

  // After a cut and the recovery: status names only what the chip holds,
  // and the chip holds a committed firmware, one of `committed`.
  void expectRecovered(const std::string& cut, const std::vector<std::string>& committed) {
    SCOPED_TRACE(cut);
    const auto keys = status();
    const std::string holds = chipHolds();
    ASSERT_EQ(keys.count("chip"), 1U) << readText(w_ + "/status.out") << readText(w_ + "/then.out");
    EXPECT_EQ(keys.at("chip"), "committed")
        << readText(w_ + "/status.out") << readText(w_ + "/then.out");
    if (keys.count("firmware") != 0) {
      EXPECT_EQ(keys.at("firmware"), holds) << readText(w_ + "/status.out");
      EXPECT_NE(std::find(committed.begin(), committed.end(), keys.at("firmware")),
                committed.end());
    }
    // The recovery finished or threw away whatever the cut left.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(w_ + "/var-lib/uartflash"))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(joined(left, " "), "artifact_name checksum firmware.hex version");
  }

  // How often the command makes each call of kCutPoints, from the state saved.
  std::map<std::string, int> countCalls(const std::vector<std::string>& command) {
    restoreStart();
    std::vector<std::string> words = {"count", w_ + "/calls"};
    words.insert(words.end(), command.begin(), command.end());
    const SandboxRun r = session(words);
    EXPECT_EQ(r.status, 0) << r.err << r.summary;
    std::map<std::string, int> counts;
    const std::string log = readText(w_ + "/calls");
    size_t at = 0;
    while (at < log.size()) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      const size_t paren = line.find('(');
      if (paren != std::string::npos && line.find("resumed>") == std::string::npos)
        ++counts[line.substr(0, paren)];
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return counts;
  }

  // Kills `command` before each of its calls in turn; after each cut, `after`
  // (the recovery, and what else ends the work) and the checks.
  int cutEverywhere(const std::vector<std::string>& command, const std::vector<std::string>& after,
                    const std::vector<std::string>& committed) {
    const std::map<std::string, int> counts = countCalls(command);
    // How many cuts each kind of call gave, in the test's XML or JSON output.
    for (const auto& [name, count] : counts)
      RecordProperty(command.front() + "_" + name, count);
    int cuts = 0;
    for (const auto& [name, count] : counts) {
      for (int n = 1; n <= count; ++n) {
        restoreStart();
        std::vector<std::string> words = {"cut", name, std::to_string(n)};
        words.insert(words.end(), command.begin(), command.end());
        const SandboxRun r = session(words);
        const std::string cut =
            joined(command, " ") + " killed at " + name + " #" + std::to_string(n);
        EXPECT_EQ(r.status, 128 + SIGKILL) << cut << ": " << r.err << r.summary;
        const auto exits = then(after);
        for (const std::string& c : after)
          EXPECT_EQ(exits.count(c) ? exits.at(c) : "none", "0") << cut << ": " << c << "\n"
                                                                << readText(w_ + "/then.out");
        expectRecovered(cut, committed);
        fs::remove(w_ + "/then.out");
        ++cuts;
      }
    }
    return cuts;
  }

  // The command and the tool killed together at the sampled frames.
  void powerCutAt(const std::vector<std::string>& command, const std::vector<std::string>& frames,
                  const std::vector<std::string>& committed) {
    for (const std::string& frame : frames) {
      restoreStart();
      std::vector<std::string> words = {"power-cut"};
      words.insert(words.end(), command.begin(), command.end());
      const SandboxRun r = session(words, {"--signal", "SIGHUP:frame=" + frame});
      const std::string cut = joined(command, " ") + " and the tool killed at frame " + frame;
      EXPECT_EQ(r.status, 128 + SIGKILL) << cut << ": " << r.err << r.summary;
      then({"recover"});
      EXPECT_EQ(readKeyValue("exits", "recover"), "0") << cut << readText(w_ + "/then.out");
      expectRecovered(cut, committed);
      fs::remove(w_ + "/then.out");
    }
  }

  std::string readKeyValue(const std::string& file, const std::string& key) {
    const auto values = testing_support::readKeyValues(w_ + "/" + file);
    return values.count(key) != 0 ? values.at(key) : "<none>";
  }

  // fw-a installed and committed over the factory firmware.
  void commitA() {
    then({});
    EXPECT_EQ(status()["chip"], "factory");
    const SandboxRun install =
        session({"run", "install", "--version", "1", "fw-a", w_ + "/fw-a.hex"});
    ASSERT_EQ(install.status, 0) << install.err << install.summary;
    then({"commit"});
    ASSERT_EQ(status()["firmware"], "fw-a");
    ASSERT_EQ(status()["firmware_version"], "1");
    ASSERT_EQ(chipHolds(), "fw-a");
  }

  testing_support::TempDir dir_{"keeper-cuts"};
  std::string w_;
  std::map<std::string, std::string> images_;
};

}  // namespace keeper_sandbox
