#include "programmer/command_frame.h"

#include <string>

#include <gtest/gtest.h>

#include "console/status_line.h"
#include "support/capture.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::wipe;

TEST(CheckResponse, ExactEchoPassesSilently) {
  Console console;
  CapturedOutput output;
  const bool ok = checkResponse(console, {0x04, 0x01, 0x23, 0x7F}, 4, {0x04, 0x01, 0x23, 0x7F});
  EXPECT_TRUE(ok);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

// The response is a buffer of fixed size; count says how many of its bytes were really received.
struct MismatchCase {
  const char* name;
  Response response;
  int count;
  CommandFrame sent;
  const char* report;
};

class CheckResponseMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(CheckResponseMismatch, PrintsTheReportOnStdoutAndFails) {
  const MismatchCase& c = GetParam();
  Console console;
  CapturedOutput output;
  const bool ok = checkResponse(console, c.response, c.count, c.sent);
  EXPECT_FALSE(ok);
  EXPECT_EQ(output.out(), wipe() + c.report);
  EXPECT_EQ(output.err(), wipe());
}

// Bytes past the count are stale leftovers and must never be shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckResponseMismatch,
    ::testing::Values(MismatchCase{"NoAnswer",
                                   {0x99, 0x99, 0x99, 0x99},
                                   0,
                                   command::kEnableInterface,
                                   "Response: <>\nExpected: <ac 53 aa 55>\n\n"},
                      MismatchCase{"ThreeOfFour",
                                   {0xAC, 0x53, 0xAA, 0x55},
                                   3,
                                   command::kEnableInterface,
                                   "Response: <ac 53 aa>\nExpected: <ac 53 aa 55>\n\n"},
                      MismatchCase{"OneByteDiffers",
                                   {0x0B, 0x05, 0xFF, 0xFE},
                                   4,
                                   command::eraseSector(5),
                                   "Response: <0b 05 ff fe>\nExpected: <0b 05 ff ff>\n\n"},
                      MismatchCase{"OneByte",
                                   {0x0A, 0x00, 0x00, 0x00},
                                   1,
                                   command::kEraseChip,
                                   "Response: <0a>\nExpected: <0a 00 00 00>\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportMismatch, WipesAsWideAsTheStatusLineShowing) {
  Console console;
  CapturedOutput output;
  setStage(console, "Writing");
  const size_t shown = console.drawn.length;
  const bool result = reportMismatch(console, {0x80, 1, 2, 3}, 4, {0x80, 1, 2, 4});
  output.finish();
  EXPECT_FALSE(result);
  const std::string report = "Response: <80 01 02 03>\nExpected: <80 01 02 04>\n\n";
  ASSERT_GT(output.out().size(), shown);
  EXPECT_EQ(output.out().substr(shown), wipe(shown) + report);
  EXPECT_EQ(output.err(), wipe(shown));
  EXPECT_EQ(console.drawn.length, 0u);
}

// Has the same fields as MismatchCase, but its report names the sent frame first and ends without
// a blank line.
struct ShortCase {
  const char* name;
  Response response;
  int count;
  CommandFrame sent;
  const char* report;
};

class ShortResponseReport : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortResponseReport, ShowsSentAndReceivedBytes) {
  const ShortCase& c = GetParam();
  Console console;
  CapturedOutput output;
  reportShortResponse(console, c.response, c.count, c.sent);
  EXPECT_EQ(output.out(), wipe() + c.report);
  EXPECT_EQ(output.err(), wipe());
}

// In NoAnswer the buffer equals the sent frame, yet a count of 0 must leave Recvd empty. In
// TwoBytes only f2 00 may show, not the two zero bytes behind them.
INSTANTIATE_TEST_SUITE_P(Cases, ShortResponseReport,
                         ::testing::Values(ShortCase{"NoAnswer",
                                                     {0x7F, 0xFE, 0x00, 0x00},
                                                     0,
                                                     command::kCheckState,
                                                     " Sent: <7f fe 00 00>\nRecvd: <>\n"},
                                           ShortCase{"TwoBytes",
                                                     {0xF2, 0x00, 0x00, 0x00},
                                                     2,
                                                     command::readNVR(0x64),
                                                     " Sent: <f2 00 64 ff>\nRecvd: <f2 00>\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
