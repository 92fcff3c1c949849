// Micro-benchmarks of reading a full 128 KB HEX image and of its checksum.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "hex_images.h"
#include "image/crc32.h"
#include "image/hex_reader.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kSeed = 20261215;
constexpr int kStdout = 1;

// readHexFile draws its status line on standard output; keep it out of the
// benchmark's own report while the loop runs.
class QuietStdout {
 public:
  // Saves a duplicate of standard output before pointing descriptor 1 at /dev/null. The extra
  // descriptor can be closed at once, as descriptor 1 keeps the device open.
  QuietStdout() : saved_(dup(kStdout)) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, kStdout);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, kStdout);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// The static's initializer writes the file on the first call only; later calls return the same
// path.
std::string fullHexFile() {
  static const std::string path = [] {
    char name[] = "/tmp/uartflash-image-bench.XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
      close(fd);
    testing_support::writeText(name, bench::toIntelHex(bench::fullImage(kSeed)));
    return std::string(name);
  }();
  return path;
}

void readFullHexFile(benchmark::State& state) {
  // Fetched before the loop, so making the file is not timed.
  const std::string path = fullHexFile();
  QuietStdout quiet;
  for (auto _ : state) {
    Console console;
    FirmwareImage image = readHexFile(console, path.c_str());
    benchmark::DoNotOptimize(image.data());
    // A wrong size marks the benchmark as failed and ends the loop, so no time is reported for it.
    if (image.size() != kFlashSize)
      state.SkipWithError("readHexFile failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFlashSize));
}
BENCHMARK(readFullHexFile)->Unit(benchmark::kMillisecond);

void checksumFullImage(benchmark::State& state) {
  const std::vector<uint8_t> image = bench::fullImage(kSeed);
  // Covers only the bytes before the stored checksum, and the throughput below counts the same
  // number.
  for (auto _ : state)
    benchmark::DoNotOptimize(computeCrc32(image.data(), kChecksumOffset));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChecksumOffset));
}
BENCHMARK(checksumFullImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter skipped the reading benchmark, this call creates the file first and then removes
  // it.
  unlink(fullHexFile().c_str());
  return 0;
}
