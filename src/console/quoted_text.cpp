#include "console/quoted_text.h"

#include "console/message.h"

namespace {

// Characters a quote may take, escapes included: enough for any ordinary HEX
// record, short enough that a hostile line cannot flood the terminal.
constexpr size_t kMaxQuoteLength = 200;
constexpr std::string_view kCutMark = "...";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;
constexpr size_t kEscapeLength = 4;  // \xNN

}  // namespace

void appendEscapedText(std::string& message, std::string_view text) {
  size_t length = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= kFirstPrintable && byte <= kLastPrintable;
    length += printable ? 1 : kEscapeLength;
    if (length > kMaxQuoteLength) {
      message += kCutMark;
      return;
    }
    if (printable) {
      message += c;
    } else {
      message += "\\x";
      appendHexByte(message, byte);
    }
  }
}

std::string escapedText(std::string_view text) {
  std::string result;
  appendEscapedText(result, text);
  return result;
}

std::string inQuotes(std::string_view text, char mark) {
  std::string result;
  result.reserve(text.size() + 2);
  result += mark;
  appendEscapedText(result, text);
  result += mark;
  return result;
}
