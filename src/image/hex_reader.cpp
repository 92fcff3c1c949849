#include "image/hex_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "console/message.h"
#include "console/quoted_text.h"
#include "console/status_line.h"
#include "image/crc32.h"
#include "image/image_file.h"
#include "sysio/standard_descriptors.h"
#include "sysio/unique_fd.h"

namespace {

constexpr std::string_view kStage = "Reading hex-file";
constexpr const char* kCancelledText = "Cancelled";

constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kEndOfFileRecord = 0x01;
constexpr uint8_t kExtendedSegmentRecord = 0x02;
constexpr uint8_t kExtendedLinearRecord = 0x04;
constexpr uint8_t kExtendedAddressLength = 2;
constexpr unsigned kSegmentShift = 4;   // segment base = value × 16
constexpr unsigned kLinearShift = 16;   // linear base = value × 65536
constexpr unsigned kFirstDataByte = 4;  // after count, address high, address low, type
constexpr size_t kMaxDataBytes = 256;
constexpr unsigned kChecksumBytes = 4;
constexpr uint64_t kSegmentSize = 0x10000;  // offsets under a segment base wrap here
constexpr std::string_view kBlanks = " \t";

// Where data records land: the base that the last extended address record
// set. Under a segment base the offset wraps within the segment's 64 KB, as
// the 8086 did; a linear base continues past 64 KB.
struct AddressBase {
  uint64_t base = 0;  // 64 bits: the bounds test sees the true end of a record
  bool segmented = false;
};

// Per flash byte, the line that set it last; 0 where no record did. Line
// numbers past 32 bits (an endless stream of blank lines) are kept as the
// largest one.
using LineTable = std::vector<uint32_t>;

struct HexRecord {
  uint8_t count = 0;
  uint16_t address = 0;
  uint8_t type = 0;
  std::array<uint8_t, kMaxDataBytes> data{};
  uint8_t checksum = 0;
};

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes the header, the data and the checksum byte, in line order, so that
// the first bad byte is the one reported.
bool parseRecord(Console& console, std::string_view line, HexRecord& record) {
  uint8_t header[kFirstDataByte];
  for (unsigned k = 0; k < kFirstDataByte; ++k) {
    if (!parseHexByte(console, line, k, header[k]))
      return false;
  }
  record.count = header[0];
  record.address = static_cast<uint16_t>((header[1] << 8) | header[2]);
  record.type = header[3];
  for (unsigned i = 0; i < record.count; ++i) {
    if (!parseHexByte(console, line, kFirstDataByte + i, record.data[i]))
      return false;
  }
  return parseHexByte(console, line, kFirstDataByte + record.count, record.checksum);
}

// The checksum byte that makes all bytes of the record add up to 0 (mod 256).
uint8_t expectedChecksum(const HexRecord& record) {
  unsigned sum = record.count + (record.address >> 8) + (record.address & 0xFF) + record.type;
  for (unsigned i = 0; i < record.count; ++i)
    sum += record.data[i];
  return static_cast<uint8_t>(-sum);
}

std::string hexPair(uint8_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

std::string hexAddress(uint64_t address) {
  char text[32];
  snprintf(text, sizeof text, "0x%05llX", static_cast<unsigned long long>(address));
  return text;
}

// Tells why the reading stopped before the end of the file; `err` is the
// errno of a failed read.
void reportUnreadLine(Console& console, HexLineStatus status, size_t lineNumber, const char* path,
                      int err) {
  switch (status) {
    case HexLineStatus::TooLong:
      printMessage(console,
                   "line " + std::to_string(lineNumber) + " is longer than " +
                       std::to_string(kMaxLineLength) + " characters\n",
                   kStderr);
      break;
    case HexLineStatus::ReadFailed: {
      std::string message = "Failed to read " + escapedText(path);
      appendReason(message, err);
      printMessage(console, message + "\n", kStderr);
      break;
    }
    case HexLineStatus::Cancelled:
      printOutcome(console, kCancelledText);
      break;
    case HexLineStatus::Line:
    case HexLineStatus::End:
      break;
  }
}

// The characters of a record from its colon to its checksum byte.
size_t recordLength(const HexRecord& record) {
  return 1 + 2 * (size_t{kFirstDataByte} + record.count + 1);
}

// Copies a data record into the image. A byte that an earlier record set to
// another value is refused: which of the two the file means is unknown.
bool placeData(Console& console, const HexRecord& record, const AddressBase& at,
               std::string_view line, size_t lineNumber, FirmwareImage& image,
               LineTable& setOnLine) {
  const uint64_t start = at.base + record.address;
  const uint64_t offsetEnd = uint64_t{record.address} + record.count;
  const uint64_t end =
      at.segmented ? at.base + std::min(offsetEnd, kSegmentSize) : start + record.count;
  if (end > kFlashSize) {
    printMessage(console, "addr=" + std::to_string(start) + " is outside buffer\n", kStderr);
    printMessage(console, escapedText(line) + "\n", kStderr);
    return false;
  }
  const auto line32 =
      static_cast<uint32_t>(std::min<size_t>(lineNumber, std::numeric_limits<uint32_t>::max()));
  for (unsigned i = 0; i < record.count; ++i) {
    uint64_t offset = uint64_t{record.address} + i;
    if (at.segmented)
      offset %= kSegmentSize;
    const auto address = static_cast<size_t>(at.base + offset);
    const uint8_t value = record.data[i];
    if (setOnLine[address] != 0 && image[address] != value) {
      printMessage(console,
                   "byte " + hexAddress(address) + " is set to 0x" + hexPair(image[address]) +
                       " on line " + std::to_string(setOnLine[address]) + " and to 0x" +
                       hexPair(value) + " on line " + std::to_string(lineNumber) + "\n",
                   kStderr);
      return false;
    }
    image[address] = value;
    setOnLine[address] = line32;
  }
  return true;
}

// Stores the checksum in the last four bytes. A file may set them only to
// what is stored anyway: 0xFF padding, or the checksum itself (a file made
// from a saved image); anything else would not reach the chip.
bool storeChecksum(Console& console, FirmwareImage& image, const LineTable& setOnLine) {
  const uint32_t crc = computeCrc32(image.data(), kChecksumOffset);
  std::array<uint8_t, kChecksumBytes> stored{};
  // Byte by byte, so that the order is the same on every host.
  for (unsigned i = 0; i < kChecksumBytes; ++i)
    stored[i] = static_cast<uint8_t>(crc >> (8 * (kChecksumBytes - 1 - i)));
  const std::span<uint8_t> field(image.data() + kChecksumOffset, kChecksumBytes);
  const bool blank =
      std::all_of(field.begin(), field.end(), [](uint8_t b) { return b == kBlankByte; });
  if (!blank && !std::equal(field.begin(), field.end(), stored.begin())) {
    const auto firstSet = std::find_if(setOnLine.begin() + static_cast<ptrdiff_t>(kChecksumOffset),
                                       setOnLine.end(), [](uint32_t line) { return line != 0; });
    std::string message = "line " + std::to_string(*firstSet) + " sets bytes " +
                          hexAddress(kChecksumOffset) + " to " + hexAddress(kFlashSize - 1) +
                          ", which hold the image checksum: ";
    appendHexBytes(message, field);
    message += " is neither blank nor the checksum ";
    appendHexBytes(message, stored);
    printMessage(console, message + "\n", kStderr);
    return false;
  }
  std::copy(stored.begin(), stored.end(), field.begin());
  return true;
}

// The rest of a binary file, which must be a saved image.
FirmwareImage readImageFile(Console& console, LineReader& reader, const char* path,
                            ImageCoverage* coverage) {
  FirmwareImage image;
  // One byte more than an image tells a file that is too long.
  if (const HexLineStatus status = readRest(reader, image, kFlashSize + 1);
      status != HexLineStatus::Line) {
    reportUnreadLine(console, status, reader.lineNumber, path, errno);
    return {};
  }
  if (const std::string fault = imageFault(image); !fault.empty()) {
    printMessage(console, escapedText(path) + fault + "\n", kStderr);
    return {};
  }
  const auto data = std::span(image).first(kChecksumOffset);
  // As for a HEX file: a blank image would only erase the chip.
  if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == kBlankByte; })) {
    printMessage(console, "No data to flash in " + escapedText(path) + "\n", kStderr);
    return {};
  }
  // An image cannot tell a byte set to 0xFF from one never set: its data are
  // the bytes that are not blank.
  if (coverage != nullptr) {
    coverage->assign(kFlashSize, false);
    std::transform(data.begin(), data.end(), coverage->begin(),
                   [](uint8_t b) { return b != kBlankByte; });
  }
  return image;
}

}  // namespace

bool parseHexByte(Console& console, std::string_view line, unsigned k, uint8_t& out) {
  // 64 bits: with a 32-bit size_t (the ARM gateway) a huge k would wrap into
  // a position inside the line.
  const uint64_t first = 2 * uint64_t{k} + 1;
  if (first + 1 >= line.size()) {
    printMessage(console,
                 "line too short to parse byte #" + std::to_string(k) + " from line '" +
                     escapedText(line) + "'\n",
                 kStderr);
    return false;
  }
  const size_t pos = static_cast<size_t>(first);  // within the line from here on
  // Exactly two hex digits: no blanks or signs, which a number parser would
  // silently accept and turn into a wrong byte.
  const int high = hexDigitValue(line[pos]);
  const int low = hexDigitValue(line[pos + 1]);
  if (high < 0 || low < 0) {
    printMessage(console,
                 "failed to parse byte #" + std::to_string(k) + " ('" +
                     escapedText(line.substr(pos, 2)) + "' from line '" + escapedText(line) +
                     "')\n",
                 kStderr);
    return false;
  }
  out = static_cast<uint8_t>((high << 4) | low);
  return true;
}

FirmwareImage readHexFile(Console& console, const char* path, CancelCheck cancelled,
                          ImageCoverage* coverage, int notesFd) {
  FirmwareImage image(kFlashSize, kBlankByte);
  LineTable setOnLine(kFlashSize, 0);
  // Not blocking: a FIFO without a writer yet is waited for by the reading,
  // where a cancellation can end the wait. Not as controlling terminal: the
  // path may name a tty by mistake.
  const UniqueFd file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const int openError = errno;
  setStage(console, kStage);
  if (!file.isOpen()) {
    std::string message = "Failed to open " + escapedText(path);
    appendReason(message, openError);
    printMessage(console, message + "\n", kStderr);
    return {};
  }
  // The two paths swapped: the reading would wait on the chip's tty forever.
  if (isatty(file.get()) != 0) {
    printMessage(console, escapedText(path) + " is a terminal, not a HEX file\n", kStderr);
    return {};
  }

  LineReader reader{.fd = file.get(), .cancelled = cancelled};
  if (const HexLineStatus status = readAhead(reader); status != HexLineStatus::Line) {
    reportUnreadLine(console, status, reader.lineNumber, path, errno);
    return {};
  }
  if (holdsBinary(pending(reader)))
    return readImageFile(console, reader, path, coverage);

  AddressBase base;
  bool hasData = false;
  bool lastWasEndOfFile = false;
  HexRecord record;
  for (;;) {
    std::string_view line;
    const HexLineStatus status = readLine(reader, line);
    if (status == HexLineStatus::End)
      break;
    if (status != HexLineStatus::Line) {
      reportUnreadLine(console, status, reader.lineNumber, path, errno);
      return {};
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.empty())
      continue;
    if (line.front() != ':') {
      printMessage(console, "line '" + escapedText(line) + "' does not start with :\n", kStderr);
      return {};
    }
    if (!parseRecord(console, line, record))
      return {};
    const uint8_t expected = expectedChecksum(record);
    if (record.checksum != expected) {
      printMessage(console,
                   "checksum mismatch on line " + std::to_string(reader.lineNumber) +
                       ": the file has 0x" + hexPair(record.checksum) + ", computed 0x" +
                       hexPair(expected) + "\n",
                   kStderr);
      return {};
    }
    // Two records on one line, or a record cut and pasted into another:
    // what follows would be lost without a word.
    const size_t after = line.find_first_not_of(kBlanks, recordLength(record));
    if (after != std::string_view::npos) {
      printMessage(console,
                   "text after the checksum on line " + std::to_string(reader.lineNumber) + ": '" +
                       escapedText(line.substr(after)) + "'\n",
                   kStderr);
      return {};
    }
    lastWasEndOfFile = record.type == kEndOfFileRecord;

    switch (record.type) {
      case kDataRecord:
        if (!placeData(console, record, base, line, reader.lineNumber, image, setOnLine))
          return {};
        hasData = hasData || record.count != 0;
        break;
      case kExtendedSegmentRecord:
      case kExtendedLinearRecord: {
        if (record.count != kExtendedAddressLength) {
          printMessage(
              console,
              "extended address has wrong data length on line '" + escapedText(line) + "'\n",
              kStderr);
          return {};
        }
        const uint64_t value = (uint64_t{record.data[0]} << 8) | record.data[1];
        base.segmented = record.type == kExtendedSegmentRecord;
        base.base = value << (base.segmented ? kSegmentShift : kLinearShift);
        break;
      }
      case kEndOfFileRecord:
        // Reading goes on to the physical end: records after it still apply,
        // as in files made by joining two. The next file starts from base 0
        // like any file: an address base must not carry over into it.
        base = {};
        break;
      default:
        printMessage(console, "Ignoring line with unknown type: '" + escapedText(line) + "'\n",
                     notesFd);
        break;
    }
  }
  // A blank image would erase the chip and pass its own CRC check.
  if (!hasData) {
    printMessage(console, "No data to flash in " + escapedText(path) + "\n", kStderr);
    return {};
  }
  if (!lastWasEndOfFile) {
    printMessage(console, "no end-of-file record: the file may be truncated\n", kStderr);
    return {};
  }
  if (!storeChecksum(console, image, setOnLine))
    return {};
  if (coverage != nullptr) {
    coverage->resize(kFlashSize);
    std::transform(setOnLine.begin(), setOnLine.end(), coverage->begin(),
                   [](uint32_t line) { return line != 0; });
  }
  return image;
}
