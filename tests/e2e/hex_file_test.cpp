// HEX files the tool refuses, and a reading that a signal cancels: the run
// ends with exit status 1 and the reader's one message (or "Cancelled")
// before the tty or the reset line is touched.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/fifo_feeder.h"

namespace e2e {
namespace {

using testing_support::FifoFeeder;

const std::string kLineStart = "\r  0.00% Sector  0/63 addr=0x000000 ";
const std::string kReading = kLineStart + "Reading hex-file ";
const std::string kWipe = "\r" + std::string(kReading.size(), ' ') + "\r";

struct RefusedFile {
  const char* name;
  const char* device;   // read in place of a file when not null
  std::string content;  // of the file otherwise
  std::string message;  // "%s" stands for the file's path
};

void PrintTo(const RefusedFile& c, std::ostream* os) {
  *os << c.name;
}

const std::string kGoodRecords = ":0400000001020304F2\n:0400040005060708DE\n";

const std::vector<RefusedFile> kRefusedFiles = {
    {"DevNull", "/dev/null", "", "No data to flash in /dev/null\n"},
    {"EndOfFileRecordOnly", nullptr, ":00000001FF\n", "No data to flash in %s\n"},
    {"Truncated", nullptr, kGoodRecords, "no end-of-file record: the file may be truncated\n"},
    {"ChangedDigit", nullptr, ":0400000001020305F2\n:00000001FF\n",
     "checksum mismatch on line 1: the file has 0xF2, computed 0xF1\n"},
    {"DevZero", "/dev/zero", "",
     "/dev/zero: neither a HEX file nor a flash image: a binary file of more than 131072 bytes\n"},
};

class RefusedFileTest : public E2eTest, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, EndsBeforeTheBoardIsTouched) {
  const RefusedFile& c = GetParam();
  std::string hex = c.device != nullptr ? c.device : path("refused.hex");
  if (c.device == nullptr)
    writeFile(hex, c.content.data(), c.content.size());
  std::string message = c.message;
  if (const size_t at = message.find("%s"); at != std::string::npos)
    message.replace(at, 2, hex);

  const SandboxRun r = run(withChipTimes({}), hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.out, kReading + kWipe);
  EXPECT_EQ(r.err, kWipe + message);
  EXPECT_EQ(r.value("export"), "");
  EXPECT_EQ(r.value("direction"), "");
  EXPECT_EQ(r.value("resets"), "0");
  EXPECT_EQ(r.value("frames"), "0");
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFileTest, ::testing::ValuesIn(kRefusedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

class CancelledReadingTest : public E2eTest, public ::testing::WithParamInterface<int> {};

// The file is a FIFO whose writer sends two records and then stays open and
// silent: the reading would never end without the signal.
TEST_P(CancelledReadingTest, EndsCancelledBeforeTheBoardIsTouched) {
  const int signal = GetParam();
  bool sent = false;
  FifoFeeder feeder(path("fifo.hex"), [&](std::string& block) {
    block = kGoodRecords;
    return !std::exchange(sent, true);
  });
  ASSERT_TRUE(feeder.started());
  const SandboxRun r =
      run(withChipTimes({}), path("fifo.hex"), {}, SignalOnOutput{"Reading hex-file", signal});
  feeder.stop();
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_TRUE(r.signalled);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  const std::string cancelled = kLineStart + "Cancelled";
  EXPECT_EQ(r.out,
            kReading + cancelled + std::string(kReading.size() - cancelled.size(), ' ') + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.value("export"), "");
  EXPECT_EQ(r.value("direction"), "");
  EXPECT_EQ(r.value("resets"), "0");
  EXPECT_EQ(r.value("frames"), "0");
}

INSTANTIATE_TEST_SUITE_P(Signals, CancelledReadingTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
}  // namespace e2e
