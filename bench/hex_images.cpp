/*
 * Builds repeatable flash images and writes them as Intel HEX text. Each image starts all blank,
 * and a generator seeded by the caller fills the parts that hold data; the sparse image draws both
 * parts from one generator, so the order of the fills decides the bytes. The HEX writer walks the
 * image in 16-byte steps, passes over blank lines and puts an upper-address record before the
 * first data it writes from a 64 KB segment.
 */
#include "hex_images.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace bench {
namespace {

constexpr size_t kRecordBytes = 16;
constexpr size_t kChecksumBytes = 4;
constexpr size_t kSegment = 65536;  // one extended linear address covers this much
constexpr size_t kSparseCodeBytes = 40 * 1024;
constexpr size_t kSparseDataAt = 0x1E000;
constexpr size_t kSparseDataBytes = 3 * 1024;

void fillRandom(std::vector<uint8_t>& image, size_t from, size_t count, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = from; i < from + count; ++i)
    image[i] = static_cast<uint8_t>(byte(random));
}

void appendRecord(std::string& text, size_t address, uint8_t type, const uint8_t* data,
                  size_t count) {
  char field[16];
  // The checksum makes all bytes of a record add up to 0 modulo 256: the end record has only its
  // type 1 to sum, so it closes with FF.
  unsigned sum = static_cast<unsigned>(count + (address >> 8 & 0xFF) + (address & 0xFF) + type);
  snprintf(field, sizeof field, ":%02zX%04zX%02X", count, address & 0xFFFF, type);
  text += field;
  for (size_t i = 0; i < count; ++i) {
    snprintf(field, sizeof field, "%02X", data[i]);
    text += field;
    sum += data[i];
  }
  snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  text += field;
}

}  // namespace

std::vector<uint8_t> fullImage(uint32_t seed) {
  std::vector<uint8_t> image(kFlashSize, kBlank);
  std::mt19937 random(seed);
  // The last four bytes stay blank: the tool stores its checksum there and
  // refuses other data in them.
  fillRandom(image, 0, kFlashSize - kChecksumBytes, random);
  return image;
}

std::vector<uint8_t> sparseImage(uint32_t seed) {
  std::vector<uint8_t> image(kFlashSize, kBlank);
  std::mt19937 random(seed);
  fillRandom(image, 0, kSparseCodeBytes, random);
  fillRandom(image, kSparseDataAt, kSparseDataBytes, random);
  return image;
}

std::string toIntelHex(const std::vector<uint8_t>& image) {
  std::string text;
  size_t segment = kFlashSize;  // none yet
  for (size_t at = 0; at < image.size(); at += kRecordBytes) {
    const size_t count = std::min(kRecordBytes, image.size() - at);
    const uint8_t* line = image.data() + at;
    if (std::all_of(line, line + count, [](uint8_t b) { return b == kBlank; }))
      continue;
    if (at / kSegment != segment) {
      segment = at / kSegment;
      // A data record's address has only 16 bits. Data at 0x10000 is therefore preceded by
      // `:020000040001F9`, and its own address starts again at 0000.
      const uint8_t upper[2] = {0, static_cast<uint8_t>(segment)};
      appendRecord(text, 0, 0x04, upper, 2);
    }
    appendRecord(text, at, 0x00, line, count);
  }
  appendRecord(text, 0, 0x01, nullptr, 0);
  return text;
}

}  // namespace bench
