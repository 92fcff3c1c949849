// Runs that cannot get going: a chip that never answers, a tty path that
// does not exist, a reset line that cannot be exported. None of them is
// retried: the run ends with its one message, "Failed" and exit status 1,
// and the reset line is given back when the run took it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

const std::string kLineStart = "\r  0.00% Sector  0/63 addr=0x000000 ";
const std::string kReading = kLineStart + "Reading hex-file ";
const std::string kFailed = kLineStart + "Failed";
const std::string kMissingTty = "/dev/uartflash-e2e-no-such-tty";

std::string wipeOf(const std::string& line) {
  return "\r" + std::string(line.size(), ' ') + "\r";
}

struct StartFailure {
  const char* name;
  std::vector<std::string> options;
  bool missingTty;    // the tool gets kMissingTty in place of the chip's pty
  std::string out;    // the tool's whole standard output
  std::string err;    // the tool's standard error
  const char* taken;  // written to export, and to unexport at the end
  const char* direction;
  const char* resets;
  const char* frames;
  std::vector<std::string> toolArgs = {};  // after the tty
};

void PrintTo(const StartFailure& c, std::ostream* os) {
  *os << c.name;
}

std::vector<StartFailure> startFailures() {
  const std::string enabling = kLineStart + "Enabling interface ";
  return {
      // Ten enable attempts, one report after the last, no countdown. The
      // restart's stage is padded over the longer one before it.
      {"ChipNeverAnswers",
       {"--fault=enable:noanswer:1:0"},
       false,
       kReading + kLineStart + "Restarting chip  " + enabling + wipeOf(enabling) +
           "Response: <>\nExpected: <ac 53 aa 55>\n\n" + kFailed + "\n",
       wipeOf(enabling),
       "22",
       "high",
       "1",
       "10"},
      // The line is still taken and driven high, but no pulse and no frame.
      {"TtyMissing",
       {},
       true,
       kReading + wipeOf(kReading) + kFailed + "\n",
       wipeOf(kReading) + "openTTY: An error occurred while opening tty " + kMissingTty +
           ": No such file or directory\n",
       "22",
       "high",
       "0",
       "0"},
      // The GPIO messages do not wipe the line; "Failed" is padded over it.
      {"GpioCannotBeExported",
       {"--gpio=no-export"},
       false,
       kReading + kFailed + std::string(kReading.size() - kFailed.size(), ' ') + "\n",
       std::string(UARTFLASH_BINARY) + ": GPIO: unable to export GPIO 22.\n" + UARTFLASH_BINARY +
           ": GPIO: /sys/class/gpio/export: No such file or directory; choose the reset line with "
           "--reset-gpio N or --reset-line LINE (see --help).\n",
       "",
       "",
       "0",
       "0"},
      // A chip device that is not there: sysfs is not touched.
      {"ChipDeviceMissing",
       {},
       false,
       kReading + kFailed + std::string(kReading.size() - kFailed.size(), ' ') + "\n",
       std::string(UARTFLASH_BINARY) +
           ": GPIO: cannot open GPIO chip /nonexistent/gpiochip0: No such file or directory.\n",
       "",
       "",
       "0",
       "0",
       {"--reset-line", "/nonexistent/gpiochip0:22"}},
  };
}

class FailedStartTest : public E2eTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(FailedStartTest, EndsInFailedWithoutRetry) {
  const StartFailure& c = GetParam();
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 4096}}, image);
  std::vector<std::string> options = withChipTimes(c.options);
  if (c.missingTty) {
    options.push_back("--tool");
    options.push_back(toolOnTty(kMissingTty));
  }
  const SandboxRun r = run(options, hex, c.toolArgs);
  E2E_SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("exit_status"), "1");
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.value("export"), c.taken);
  EXPECT_EQ(r.value("unexport"), c.taken);
  EXPECT_EQ(r.value("direction"), c.direction);
  EXPECT_EQ(r.value("resets"), c.resets);
  EXPECT_EQ(r.value("frames"), c.frames);
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
}

INSTANTIATE_TEST_SUITE_P(Starts, FailedStartTest, ::testing::ValuesIn(startFailures()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
