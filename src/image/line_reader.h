#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Asked while input is awaited, so that a cancellation ends a read from a
// slow device or an endless stream.
#include "sysio/cancel_check.h"

// Longer than any HEX record (521 characters), with room for trailing blanks.
inline constexpr size_t kMaxLineLength = 1024;
inline constexpr size_t kReadChunkBytes = 4096;

enum class HexLineStatus {
  Line,        // `line` holds the next line, without its line feed
  End,         // the input is used up
  TooLong,     // the next line has more than kMaxLineLength characters before its LF or CR LF
  ReadFailed,  // errno tells why
  Cancelled,
};

// Reads a descriptor line by line through one fixed buffer: memory stays the
// same whatever the input, and an overlong line is refused as soon as its
// first kMaxLineLength + 1 characters are in, without reading the rest.
struct LineReader {
  int fd = -1;
  CancelCheck cancelled{};
  size_t lineNumber = 0;  // of the line last returned or refused, from 1
  std::array<char, kReadChunkBytes> buffer{};
  size_t begin = 0;  // unread input is buffer[begin, end)
  size_t end = 0;
  bool atEnd = false;
};

// `line` points into the reader's buffer and is valid until the next call.
// After any status but Line the reading is over.
HexLineStatus readLine(LineReader& reader, std::string_view& line);

// Reads until the buffer is full or the input ends, so that the first bytes
// can be looked at before any line is taken; `readLine` goes on from them.
// Line when they are in (`pending` tells which), else why not.
HexLineStatus readAhead(LineReader& reader);
// The input read but not yet taken.
std::string_view pending(const LineReader& reader);
// Moves the rest of the input, from the bytes read ahead on, into `out`,
// until it ends or `out` holds `limit` bytes. Line when done, else why the
// reading stopped.
HexLineStatus readRest(LineReader& reader, std::vector<uint8_t>& out, size_t limit);
