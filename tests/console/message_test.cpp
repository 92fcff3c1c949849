/*
 * Checks that messages and the status line can share a terminal. Before a message goes out, the
 * line showing is wiped on both standard output and standard error, and the console's drawn length
 * drops to 0, so the next line is drawn without padding. The fixture starts each test with a
 * sector set but no line recorded as showing. Status reports and program messages are held to the
 * same wipe, and the two small helpers for blanks and hex dumps are tested on their own.
 */
#include "console/message.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/status_line.h"
#include "support/capture.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::wipe;

// Sector 5 starts at 5 * 2048 = 10240 = 0x2800, which is 7.81% of 131072 bytes. The string has 36
// characters with its carriage return, and drawn lengths count that one too.
const std::string kSector5 = "\r  7.81% Sector  5/63 addr=0x002800 ";

class Message : public testing::Test {
 protected:
  // At sector 5, nothing showing.
  void SetUp() override {
    // Swallows the line that setSector draws, so that it does not reach the test's own output.
    CapturedOutput quiet;
    setSector(console, 5, "Erasing");
    // Makes the console take the screen for empty while it keeps the sector and stage. Otherwise
    // the first draw of a test could be padded and the first wipe would follow this line's width.
    console.drawn.length = 0;
  }

  Console console;
};

TEST_F(Message, WipeWidthFollowsTheLineShowing) {
  struct Row {
    const char* what;
    size_t trailingText;  // characters after the fixed part; 0 draws no line
    int fd;
    std::string line;     // what the draw wrote to standard output
    std::string wipeOut;  // the wipe on standard output
    std::string wipeErr;  // the wipe on standard error
  };
  // Named for the characters they hold: 36 + 964 = 1000 is the longest line that is still wiped,
  // 36 + 965 = 1001 the first that is not.
  const std::string t9(9, 'x'), t964(1000 - kSector5.size(), 'x'),
      t965(1001 - kSector5.size(), 'x');
  const std::vector<Row> rows = {
      {"nothing showing", 0, 2, "", wipe(80), wipe(80)},
      {"nothing showing, message on stdout", 0, 1, "", wipe(80), wipe(80)},
      {"45 characters", t9.size(), 2, kSector5 + t9, wipe(45), wipe(45)},
      {"1000 characters", t964.size(), 1, kSector5 + t964, wipe(1000), wipe(1000)},
      {"over 1000 characters: no wipe", t965.size(), 2, kSector5 + t965, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text(row.trailingText, 'x');
    CapturedOutput output;
    if (!text.empty())
      printStatus(console, text.c_str());
    EXPECT_EQ(printMessage(console, "message\n", row.fd), IOStatus::OK);
    // Holds for the line that was too long to wipe as well, so each row starts with nothing
    // showing.
    EXPECT_EQ(console.drawn.length, 0u);
    // Both streams get the wipe whichever one carries the message, and on standard output it has
    // to come between the line and the message.
    const std::string onOut = row.line + row.wipeOut + (row.fd == 1 ? "message\n" : "");
    const std::string onErr = row.wipeErr + (row.fd == 2 ? "message\n" : "");
    EXPECT_EQ(output.out(), onOut);
    EXPECT_EQ(output.err(), onErr);
  }
}

TEST_F(Message, NextLineAfterAMessageIsNotPadded) {
  CapturedOutput output;
  printStatus(console, "a longer trailing text");
  printMessage(console, "m\n", 2);
  printStatus(console, "x");
  // The wipe covers 36 + 22 = 58 characters. It appears on standard output although the message
  // went to standard error, and the "x" after it has no blanks behind it.
  EXPECT_EQ(output.out(), kSector5 + "a longer trailing text" + wipe(58) + kSector5 + "x");
  EXPECT_EQ(console.drawn.length, kSector5.size() + 1);
}

// The program's own messages read as error(3) wrote them (its name as
// started, the text, a newline, on standard error), after the same wipe as
// every other message: a GPIO error must not be glued to the status line.
TEST_F(Message, ProgramMessageIsPrefixedWithTheProgramNameAfterTheWipe) {
  CapturedOutput capture;
  printStatus(console, "Reading hex-file");
  EXPECT_EQ(printProgramMessage(console, "GPIO: unable to export GPIO 22."), IOStatus::OK);
  capture.finish();
  EXPECT_EQ(capture.out(), kSector5 + "Reading hex-file" + wipe(kSector5.size() + 16));
  EXPECT_EQ(capture.err(), wipe(kSector5.size() + 16) + program_invocation_name +
                               ": GPIO: unable to export GPIO 22.\n");
}

// An I/O status as a message: through the one sink, nothing for OK.
TEST_F(Message, StatusReportsGoThroughTheSink) {
  const std::string program = program_invocation_name;
  struct Row {
    IOStatus status;
    bool result;
    std::string err;
  };
  // OtherError adds no text of its own, so only the path is printed. OK returns true and does not
  // even wipe.
  const std::vector<Row> rows = {
      {IOStatus::DoesNotExist, false, wipe() + program + ": /tmp/x: Does not exist\n"},
      {IOStatus::OtherError, false, wipe() + program + ": /tmp/x\n"},
      {IOStatus::OK, true, ""},
  };
  for (const Row& row : rows) {
    CapturedOutput output;
    EXPECT_EQ(reportStatus(console, row.status, "/tmp/x"), row.result);
    EXPECT_EQ(output.err(), row.err);
    EXPECT_EQ(output.out(), row.result ? "" : wipe());
  }

  CapturedOutput output;
  // Unlike reportStatus, this one prints OK too, and on standard output. The return value still
  // tells success from failure.
  EXPECT_TRUE(showStatus(console, IOStatus::OK));
  EXPECT_FALSE(showStatus(console, IOStatus::TimedOut));
  EXPECT_EQ(output.out(), wipe() + ": OK\n" + wipe() + ": Timed out\n");
  EXPECT_EQ(output.err(), wipe() + wipe());
}

TEST(ClearStatusLine, WritesWidthBlanksBetweenCarriageReturns) {
  CapturedOutput output;
  // A width of 0 still writes both carriage returns.
  EXPECT_EQ(clearStatusLine(0, 1), IOStatus::OK);
  EXPECT_EQ(clearStatusLine(3, 2), IOStatus::OK);
  EXPECT_EQ(output.out(), "\r\r");
  EXPECT_EQ(output.err(), "\r   \r");
}

TEST(AppendHexBytes, LowerCaseBytesBetweenAngleBrackets) {
  struct Row {
    std::vector<uint8_t> bytes;
    std::string dump;
  };
  // Bytes have two digits, with a leading zero where needed, and blanks only between them. Values
  // from 0x80 up must not turn into negative numbers with extra digits.
  const std::vector<Row> rows = {
      {{}, "<>"},
      {{0x0A}, "<0a>"},
      {{0x7F, 0xFE, 0x00, 0x00}, "<7f fe 00 00>"},
      {{0xFF, 0x80, 0x09}, "<ff 80 09>"},
  };
  for (const Row& row : rows) {
    std::string message = "got ";
    appendHexBytes(message, row.bytes);
    // The dump is added behind the text already in the string.
    EXPECT_EQ(message, "got " + row.dump);
  }
}

}  // namespace
