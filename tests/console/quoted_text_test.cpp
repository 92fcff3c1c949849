/*
 * Pins what appendEscapedText adds to a message: printable ASCII unchanged, the control and high
 * bytes tried here as \x plus two lowercase hex digits, and "..." once the shown form would pass
 * 200 characters.
 */
#include "console/quoted_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The text between angle brackets, as a message would hold it.
std::string inMessage(std::string_view text) {
  // Starting from a non-empty message shows that the text is appended and that the limit leaves
  // out what the message already held.
  std::string message = "<";
  appendEscapedText(message, text);
  return message + ">";
}

TEST(QuotedText, EscapesWhatATerminalWouldActOnAndCutsLongText) {
  struct Row {
    const char* what;
    // A std::string rather than a const char*, so that the row with an embedded NUL keeps its full
    // length.
    std::string text;
    std::string shown;
  };
  const std::string record = ":10010000214601360121470136007EFE09D2190140";
  const std::string x200(200, 'x');
  const std::string x199(199, 'x');
  std::string soh50;
  // Four shown characters for each byte: 50 * 4 = 200 fills the limit exactly, so the "x" after
  // them is cut.
  for (int i = 0; i < 50; ++i)
    soh50 += "\\x01";
  // The limit counts shown characters, without the dots: 199 + 4 = 203 is too long, so that row
  // stops at 199.
  const std::vector<Row> rows = {
      {"ordinary record", record, "<" + record + ">"},
      {"empty", "", "<>"},
      {"blanks, quotes and backslashes stay", " 'a\\x41' ~", "< 'a\\x41' ~>"},
      {"window title sequence", "\x1b]0;owned\x07", "<\\x1b]0;owned\\x07>"},
      {"NUL, DEL and bytes above ASCII", std::string("a\0b", 3) + "\x7f\x80\xff",
       "<a\\x00b\\x7f\\x80\\xff>"},
      {"200 characters whole", x200, "<" + x200 + ">"},
      {"201 characters cut", x200 + "y", "<" + x200 + "...>"},
      {"a 200 MB line costs no more", x200 + std::string(1 << 20, 'z'), "<" + x200 + "...>"},
      // An escape is not split: it either fits whole or the cut comes first.
      {"escape that does not fit", x199 + "\x1b", "<" + x199 + "...>"},
      {"escapes count four each", std::string(50, '\x01') + "x", "<" + soh50 + "...>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(inMessage(row.text), row.shown);
  }
}

}  // namespace
