// Arbitrary bytes as a HEX file: the reader must come back with either no
// image or a whole one whose last four bytes hold its checksum, and never
// crash, hang or touch memory it does not own (the sanitizers watch that).
// The file is read as the tool reads it, through the reader's fixed buffer;
// empty lines in front, as many as a hash of the input says, move the
// input's lines across the ends of that buffer.
// Run with -close_fd_mask=3: the reader's messages would drown the fuzzer's.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_report.h"
#include "image/crc32.h"
#include "image/hex_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fuzz_support::fail("fuzz_hex_reader", what);
}

// One in-memory file for the whole run, rewritten for each input; the
// reader opens it by path like any file.
int hexFd() {
  static const int fd = memfd_create("fuzz.hex", 0);
  if (fd < 0) {
    fail("memfd_create failed");
  }
  return fd;
}

// FNV-1a: any input gets its own, fixed, amount of padding.
size_t paddingFor(const uint8_t* data, size_t size) {
  constexpr uint32_t kOffsetBasis = 2166136261u;
  constexpr uint32_t kPrime = 16777619u;
  uint32_t hash = kOffsetBasis;
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ data[i]) * kPrime;
  return hash % kReadChunkBytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::keepReportFd();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = hexFd();
  const std::string padding(paddingFor(data, size), '\n');
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, padding.data(), padding.size(), 0) != static_cast<ssize_t>(padding.size()) ||
      pwrite(fd, data, size, static_cast<off_t>(padding.size())) != static_cast<ssize_t>(size))
    fail("cannot write the input file");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Console console;
  const FirmwareImage image = readHexFile(console, path.c_str());
  if (image.empty())
    return 0;
  if (image.size() != kFlashSize)
    fail("image neither empty nor the size of the flash");
  const uint32_t crc = computeCrc32(image.data(), kChecksumOffset);
  for (size_t i = 0; i < 4; ++i) {
    if (image[kChecksumOffset + i] != static_cast<uint8_t>(crc >> (24 - 8 * i)))
      fail("the last four bytes are not the image checksum");
  }
  return 0;
}
