#include "image/hex_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <string>

#include "console/message.h"
#include "console/quoted_text.h"
#include "console/status_line.h"
#include "image/crc32.h"
#include "sysio/unique_fd.h"

namespace {

constexpr std::string_view kStage = "Reading hex-file";
constexpr const char* kCancelledText = "Cancelled";
constexpr int kErrorFd = 2;
constexpr int kNoticeFd = 1;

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
bool parseRecord(std::string_view line, HexRecord& record) {
  uint8_t header[kFirstDataByte];
  for (unsigned k = 0; k < kFirstDataByte; ++k) {
    if (!parseHexByte(line, k, header[k]))
      return false;
  }
  record.count = header[0];
  record.address = static_cast<uint16_t>((header[1] << 8) | header[2]);
  record.type = header[3];
  for (unsigned i = 0; i < record.count; ++i) {
    if (!parseHexByte(line, kFirstDataByte + i, record.data[i]))
      return false;
  }
  return parseHexByte(line, kFirstDataByte + record.count, record.checksum);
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

// A line of the file as messages show it.
std::string quoted(std::string_view text) {
  std::string shown;
  appendQuotedText(shown, text);
  return shown;
}

// Tells why the reading stopped before the end of the file.
void reportUnreadLine(LineStatus status, size_t lineNumber, const char* path) {
  switch (status) {
    case LineStatus::TooLong:
      printMessage("line " + std::to_string(lineNumber) + " is longer than " +
                       std::to_string(kMaxLineLength) + " characters\n",
                   kErrorFd);
      break;
    case LineStatus::ReadFailed:
      printMessage(std::string("Failed to read ") + path + "\n", kErrorFd);
      break;
    case LineStatus::Cancelled:
      printStatus(kCancelledText);
      break;
    case LineStatus::Line:
    case LineStatus::End:
      break;
  }
}

void storeChecksum(FirmwareImage& image) {
  const uint32_t crc = computeCrc32(image.data(), kChecksumOffset);
  // Byte by byte, so that the order is the same on every host.
  for (unsigned i = 0; i < kChecksumBytes; ++i) {
    image[kChecksumOffset + i] = static_cast<uint8_t>(crc >> (8 * (kChecksumBytes - 1 - i)));
  }
}

}  // namespace

bool parseHexByte(std::string_view line, unsigned k, uint8_t& out) {
  // 64 bits: with a 32-bit size_t (the ARM gateway) a huge k would wrap into
  // a position inside the line.
  const uint64_t first = 2 * uint64_t{k} + 1;
  if (first + 1 >= line.size()) {
    printMessage("line too short to parse byte #" + std::to_string(k) + " from line '" +
                     quoted(line) + "'\n",
                 kErrorFd);
    return false;
  }
  const size_t pos = static_cast<size_t>(first);  // within the line from here on
  // Exactly two hex digits: no blanks or signs, which a number parser would
  // silently accept and turn into a wrong byte.
  const int high = hexDigitValue(line[pos]);
  const int low = hexDigitValue(line[pos + 1]);
  if (high < 0 || low < 0) {
    printMessage("failed to parse byte #" + std::to_string(k) + " ('" +
                     quoted(line.substr(pos, 2)) + "' from line '" + quoted(line) + "'\n",
                 kErrorFd);
    return false;
  }
  out = static_cast<uint8_t>((high << 4) | low);
  return true;
}

FirmwareImage readHexFile(const char* path, CancelCheck cancelled, ImageCoverage* coverage) {
  FirmwareImage image(kFlashSize, kBlankByte);
  if (coverage != nullptr)
    coverage->assign(kFlashSize, false);
  // Not blocking: a FIFO without a writer yet is waited for by the reading,
  // where a cancellation can end the wait.
  const UniqueFd file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  setStage(kStage);
  if (!file.isOpen()) {
    printMessage(std::string("Failed to open ") + path + "\n", kErrorFd);
    return {};
  }

  // Base address of the data records; 64 bits so that the bounds test below
  // sees the true end of a record, however far out.
  uint64_t base = 0;
  bool hasData = false;
  bool lastWasEndOfFile = false;
  LineReader reader{.fd = file.get(), .cancelled = cancelled};
  HexRecord record;
  for (;;) {
    std::string_view line;
    const LineStatus status = readLine(reader, line);
    if (status == LineStatus::End)
      break;
    if (status != LineStatus::Line) {
      reportUnreadLine(status, reader.lineNumber, path);
      return {};
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.empty())
      continue;
    if (line.front() != ':') {
      printMessage("line '" + quoted(line) + "' does not start with :\n", kErrorFd);
      return {};
    }
    if (!parseRecord(line, record))
      return {};
    const uint8_t expected = expectedChecksum(record);
    if (record.checksum != expected) {
      printMessage("checksum mismatch on line " + std::to_string(reader.lineNumber) +
                       ": the file has 0x" + hexPair(record.checksum) + ", computed 0x" +
                       hexPair(expected) + "\n",
                   kErrorFd);
      return {};
    }
    lastWasEndOfFile = record.type == kEndOfFileRecord;

    switch (record.type) {
      case kDataRecord: {
        const uint64_t start = base + record.address;
        if (start + record.count > kFlashSize) {
          printMessage("addr=" + std::to_string(start) + " is outside buffer\n", kErrorFd);
          printMessage(quoted(line) + "\n", kErrorFd);
          return {};
        }
        std::copy_n(record.data.begin(), record.count,
                    image.begin() + static_cast<ptrdiff_t>(start));
        if (coverage != nullptr)
          std::fill_n(coverage->begin() + static_cast<ptrdiff_t>(start), record.count, true);
        hasData = hasData || record.count != 0;
        break;
      }
      case kExtendedSegmentRecord:
      case kExtendedLinearRecord: {
        if (record.count != kExtendedAddressLength) {
          printMessage("extended address has wrong data length on line '" + quoted(line) + "'\n",
                       kErrorFd);
          return {};
        }
        const uint64_t value = (uint64_t{record.data[0]} << 8) | record.data[1];
        base = value << (record.type == kExtendedLinearRecord ? kLinearShift : kSegmentShift);
        break;
      }
      case kEndOfFileRecord:
        // Reading goes on to the physical end: records after it still apply,
        // as in files made by joining two.
        break;
      default:
        printMessage("Ignoring line with unknown type: '" + quoted(line) + "'\n", kNoticeFd);
        break;
    }
  }
  // A blank image would erase the chip and pass its own CRC check.
  if (!hasData) {
    printMessage(std::string("No data to flash in ") + path + "\n", kErrorFd);
    return {};
  }
  if (!lastWasEndOfFile) {
    printMessage("no end-of-file record: the file may be truncated\n", kErrorFd);
    return {};
  }

  storeChecksum(image);
  return image;
}
