// Runs under conditions that a hostile but fair user can make: standard
// descriptors closed, a second run on the same chip, a line that hangs up,
// a session that drops (SIGHUP), a console that nobody reads. Each one either
// flashes the chip exactly or fails cleanly: never held in reset, the line
// given back, the tty released.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Far beyond what any of these runs takes when it works; a tool that waits
// out its console limit at every draw needs hours.
constexpr int64_t kRunLimitMs = 60000;
// A tool that spins on a hung-up line burns seconds of CPU per response.
constexpr int kHungUpCpuLimitMs = 2000;
// A few waits of the console limit at most; a message that waits for a
// reader never ends.
constexpr int64_t kStuckConsoleLimitMs = 20000;

class RunConditionsTest : public E2eTest {
 protected:
  // A 40 KB image and the options that compare the flash with it.
  std::string hexAndExpectation(std::vector<std::string>& options) {
    std::vector<uint8_t> image;
    const std::string hex = makeHex(Converter::Objcopy, {{0, 40 * 1024}}, image);
    options.push_back("--expect-bin");
    options.push_back(writeImage(image));
    return hex;
  }

  // A stand-in for the tool: a shell script that runs it as `command` says,
  // "$TOOL" standing for the binary and "$@" for HEXFILE and the tty.
  std::string wrapper(const std::string& name, const std::string& command) const {
    const std::string script = path(name);
    testing_support::writeText(
        script, "#!/bin/sh\nTOOL='" + std::string(UARTFLASH_BINARY) + "'\n" + command + "\n", true);
    return script;
  }

  static void expectExactFlash(const SandboxRun& r) {
    EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
    EXPECT_EQ(r.value("crc_passed"), "1");
    EXPECT_EQ(r.value("resets"), "1");
    EXPECT_EQ(r.value("frames_unknown"), "0");
    EXPECT_EQ(r.value("misuse"), "0") << r.value("misuse_line");
    EXPECT_EQ(r.value("unexport"), "22");
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  }
};

struct ClosedDescriptors {
  const char* name;
  const char* redirections;
};

void PrintTo(const ClosedDescriptors& c, std::ostream* os) {
  *os << c.name;
}

class ClosedDescriptorsTest : public RunConditionsTest,
                              public ::testing::WithParamInterface<ClosedDescriptors> {};

// The console must not write into whatever took the numbers of the closed
// descriptors: the tty (frames from console text) or a GPIO value file
// (resets).
TEST_P(ClosedDescriptorsTest, FlashIsExactAndNothingElseReachesTheChip) {
  std::vector<std::string> options = withChipTimes({});
  const std::string hex = hexAndExpectation(options);
  options.push_back("--tool");
  options.push_back(
      wrapper("closing-tool", std::string("exec \"$TOOL\" \"$@\" ") + GetParam().redirections));
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  expectExactFlash(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptorsTest,
                         ::testing::Values(ClosedDescriptors{"Stdout", ">&-"},
                                           ClosedDescriptors{"AllThree", "<&- >&- 2>&-"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second run on the chip that the first is flashing fails at once, before
// it touches the reset line; the first one goes on undisturbed.
TEST_F(RunConditionsTest, SecondRunOnTheSameTtyFindsItInUse) {
  const std::string tty = path("tty");
  std::vector<std::string> options =
      withChipTimes({"--tty-link", tty, "--second-run=frame=erase:10"});
  const std::string hex = hexAndExpectation(options);
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  expectExactFlash(r);
  EXPECT_EQ(r.value("export"), "22") << "the second run exported the line as well";
  EXPECT_EQ(r.value("erase_commands"), "64");
  EXPECT_EQ(r.value("second_run_status"), "1");
  const std::string secondErr = r.value("second_run_err");
  // The first run holds the tty, and nobody else: it is named.
  EXPECT_TRUE(std::regex_search(
      secondErr, std::regex(": in use by another process \\([0-9]+ uartflash\\)\\\\x0a$")))
      << secondErr;
  EXPECT_NE(secondErr.find(tty + ": in use by another process ("), std::string::npos) << secondErr;
  EXPECT_EQ(occurrences(secondErr, "\\x0a"), 1) << secondErr;
}

struct HangUp {
  const char* name;
  const char* fault;
  const char* erases;
};

void PrintTo(const HangUp& c, std::ostream* os) {
  *os << c.name;
}

class HangUpTest : public RunConditionsTest, public ::testing::WithParamInterface<HangUp> {};

// The line goes away: one message, "Failed", no retry and no countdown (none
// can bring the line back), no busy loop, and the chip not held in reset.
TEST_P(HangUpTest, EndsAtOnceWithOneMessageAndFailed) {
  const HangUp& c = GetParam();
  const std::string tty = path("tty");
  std::vector<std::string> options = withChipTimes({"--tty-link", tty, c.fault});
  const std::string hex = hexAndExpectation(options);
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("hung_up"), "1");
  // The message, then the line that ends every failed run.
  const std::string message =
      tty + ": the line hung up\n" + "The tty hung up. The flash " +
      (std::string(c.erases) == "0" ? "was not changed: nothing to undo.\n" : "may have changed (");
  const size_t at = r.err.find(message);
  EXPECT_NE(at, std::string::npos) << E2E_RUN_TRACE(r);
  EXPECT_EQ(occurrences(r.err, "\n"), 2) << r.err;
  EXPECT_TRUE(hasOnlyWipes(r.err.substr(0, at))) << r.err;
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Failed")) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.out.find("Retrying"), std::string::npos);
  EXPECT_EQ(r.out.find("Response:"), std::string::npos);
  EXPECT_EQ(r.value("resets"), "1");
  EXPECT_EQ(r.value("erase_commands"), c.erases);
  EXPECT_EQ(r.value("unexport"), "22");
  EXPECT_EQ(r.value("chip_in_reset"), "0");
  EXPECT_LT(r.number("cpu_ms"), kHungUpCpuLimitMs);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, HangUpTest,
    ::testing::Values(HangUp{"AtTheFirstEnable", "--fault=enable:hangup:1", "0"},
                      HangUp{"InTheFifthSector", "--fault=erase:hangup:5", "5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A dropped session sends SIGHUP: the flash goes on to its end.
TEST_F(RunConditionsTest, SIGHUPIsIgnored) {
  std::vector<std::string> options = withChipTimes({"--signal=SIGHUP:frame=erase:10"});
  const std::string hex = hexAndExpectation(options);
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.value("signals_sent"), "SIGHUP:frame=erase:10");
  EXPECT_EQ(r.value("exit_signal"), "0");
  expectExactFlash(r);
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Done")) << E2E_RUN_TRACE(r);
}

// Standard output a pipe that nobody reads, full from the start: one wait of
// the console limit, then the flash runs at full speed. With a reader that
// comes later, the status line resumes, whole lines only.
TEST_F(RunConditionsTest, ConsoleThatDoesNotDrainCostsOneWait) {
  const std::string fifo = path("console");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fill = "exec 3<>'" + fifo + "'\n" + "dd if=/dev/zero of='" + fifo +
                           "' bs=4096 count=1024 oflag=nonblock 2>/dev/null\n";
  struct Reader {
    const char* name;
    std::string command;
  };
  // The slow erases keep the run going well past the moment the reader comes.
  const std::vector<Reader> readers = {
      {"never read", fill + "exec \"$TOOL\" \"$@\" >&3 3>&-"},
      {"read after 3 s", fill + "(sleep 3; exec cat '" + fifo + "' >'" + path("console.out") +
                             "' 3>&-) &\n\"$TOOL\" \"$@\" >&3 3>&-\nstatus=$?\nexec 3>&-\nwait\n"
                             "exit $status"},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    std::vector<std::string> options = withChipTimes({"--erase-busy-us=60000"});
    const std::string hex = hexAndExpectation(options);
    options.push_back("--tool");
    options.push_back(wrapper("stuck-console-tool", reader.command));
    const SandboxRun r = run(options, hex);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    expectExactFlash(r);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.elapsedMs, kRunLimitMs);
  }
  // What the late reader got after the filler: status lines only, the last
  // one the tool's final draw.
  std::string console = readText(path("console.out"));
  console.erase(0, console.find_first_not_of('\0'));
  ASSERT_FALSE(console.empty()) << "the status line never resumed";
  for (const std::string& piece : draws(console))
    EXPECT_GE(parseDraw(piece).sector, 0) << "not a whole status line: " << piece;
  EXPECT_TRUE(std::regex_match(finalDraw(console),
                               std::regex(R"(100\.00% Sector 63/63 addr=0x0[0-9A-F]{5} Done)")))
      << finalDraw(console);
}

// Standard error a full pipe that nobody reads, and the reset line's value
// file failing after the direction "high": the message costs one wait of the
// console limit, and the line is put back low, not left holding the chip in
// reset while the message waits for a reader.
TEST_F(RunConditionsTest, StuckStandardErrorDoesNotHoldTheChipInReset) {
  const std::string fifo = path("stderr");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> options = withChipTimes({"--value-file=full"});
  const std::string hex = hexAndExpectation(options);
  options.push_back("--tool");
  options.push_back(
      wrapper("stuck-stderr-tool", "exec 3<>'" + fifo + "'\n" + "dd if=/dev/zero of='" + fifo +
                                       "' bs=4096 count=1024 oflag=nonblock 2>/dev/null\n" +
                                       "exec \"$TOOL\" \"$@\" 2>&3 3>&-"));
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Failed")) << finalDraw(r.out);
  EXPECT_EQ(r.value("direction"), "low");
  EXPECT_EQ(r.value("unexport"), "22");
  EXPECT_EQ(r.value("chip_in_reset"), "0");
  EXPECT_EQ(r.value("resets"), "0");
  EXPECT_EQ(r.value("frames"), "0");
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  EXPECT_LT(r.elapsedMs, kStuckConsoleLimitMs);
}

}  // namespace
}  // namespace e2e
