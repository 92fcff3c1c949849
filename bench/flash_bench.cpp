// uartflash-bench: flashes images into the simulated chip through the
// sandbox, with the serial line's timing modelled, and prints Markdown tables:
// wall time against the least time the run could take, the tool's CPU time,
// frames, heap allocations, the tool against a minimal replay client, and
// system calls per exchange. Progress goes to standard error.

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hex_images.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/sandbox_runner.h"
#include "support/temp_dir.h"

namespace {

using testing_support::kNoNamespaceStatus;
using testing_support::SandboxRun;

// Chip busy times for realistic runs: a 2 KB NOR sector erase, copying the
// SRAM into one sector, the chip's CRC over 128 KB.
constexpr uint32_t kEraseBusyUs = 20000;
constexpr uint32_t kProgramBusyUs = 5000;
constexpr uint32_t kCrcBusyUs = 100000;
// run() writes the HEX files from this seed and later makes the same images again for baseTable(),
// so both calls must use one seed to get the same bytes.
constexpr uint32_t kSeed = 20261215;
constexpr int kDefaultRuns = 3;
// 64 sectors of 2048 bytes make the 131072 bytes of bench::kFlashSize; the three must change
// together, since withChangedSectors() indexes the image by them.
constexpr int kSectorCount = 64;
constexpr size_t kSectorBytes = 2048;
// A sector sent whole: lead-in write and flash, write-SRAM, 682
// continue-writes, flash-from-SRAM.
constexpr int kFramesPerWholeSector = 686;
// One dropped echo in the middle of sector 0's continue-writes.
constexpr const char* kDroppedEcho = "continue:noanswer:300";
// Name inside the scratch directory. flashTable() exports its path to the counted tool and flash()
// reads the count back from it, so both must build it from this constant.
constexpr const char* kAllocCountFile = "alloc-count";
// A run the bench waits for, strace and all, before it counts as hung.
constexpr int64_t kRunLimitMs = 30 * 60 * 1000;
constexpr double kMsPerSecond = 1000.0;
constexpr double kUsPerSecond = 1e6;

// The programs a run needs. The defaults are macros that the build must define as string literals;
// the command line can replace each of them.
struct Paths {
  std::string sandbox = UARTFLASH_SANDBOX;
  std::string tool = UARTFLASH_TOOL;
  std::string replay = UARTFLASH_REPLAY;
  std::string counter = UARTFLASH_MALLOC_COUNTER;
};

// runs is at least 1 after parsing, which flashTable() relies on when it takes the first
// allocation count of a scenario.
struct Options {
  int runs = kDefaultRuns;
  std::string parts = "flash,base,replay,syscalls";  // the tables to make
  Paths paths;
};

// One flash to measure: flash() puts chipArgs among the sandbox's own arguments, before the "--",
// and toolArgs after the input file.
struct Scenario {
  std::string label;
  // The tool reads a HEX file here. replayTable() puts the recorded frames in its place, because
  // the replay client takes its frame file as the same argument.
  std::string hexPath;
  std::vector<std::string> chipArgs;
  // The empty default lets the scenarios in run() leave this member out of their braces.
  std::vector<std::string> toolArgs = {};  // after the tty
};

// How many sectors the base flashes' images differ in from the flash the
// chip holds.
constexpr int kChangedSectorCounts[] = {0, 1, 8, 32, 64};
// What a flash over a base may take: k changed sectors at most (k + 1) / 64
// of the full flash plus this, an identical image at most this.
constexpr double kBaseAllowanceS = 1.5;

// The parts of the lower bound, as the report names them.
constexpr std::array<const char*, 5> kBoundParts = {"wire", "busy", "sleep", "countdown",
                                                    "timeout"};

// What one run gave, with times already in seconds. allocations stays -1 unless the run left a
// count file, so only runs through the counting script have a number there.
struct Sample {
  double wallS = 0, boundS = 0, spanS = 0, cpuShare = 0;
  std::array<double, kBoundParts.size()> boundPartsS{};
  int64_t frames = 0, programmingFrames = 0, allocations = -1, sectorsErased = 0;
};

// Ends the whole program with status 1. Since run() prints the tables in one go at its end, a run
// that dies before then leaves nothing on standard output.
[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "uartflash-bench: %s\n", what.c_str());
  exit(1);
}

void progress(const std::string& what) {
  fprintf(stderr, "uartflash-bench: %s\n", what.c_str());
}

// Takes the values by copy, so sorting leaves the caller's order alone. An even number of values
// gives the mean of the middle two: for {4, 1, 3, 2} it is (2 + 3) / 2 = 2.5. No values give 0.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The field is picked by a callable, and its result is cast to double, so the same code serves
// seconds, shares and whole counts.
template <typename F>
double medianOf(const std::vector<Sample>& samples, F field) {
  std::vector<double> values;
  for (const Sample& s : samples)
    values.push_back(static_cast<double>(field(s)));
  return median(values);
}

// `value` with `decimals` decimals, then `unit`.
std::string fixed(double value, int decimals, const char* unit = "") {
  char text[64];
  // Text longer than the buffer is cut off by snprintf rather than written past the end.
  snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
  return text;
}

// Expects a value that is not negative, since a sign would be counted as a digit.
std::string grouped(int64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: in 1234567 that is
    // before index 1 (six left) and index 4 (three left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0)
      text += ',';
    text += digits[i];
  }
  return text;
}

// The unrealistic case passes explicit zeros instead of leaving the options out, so the run does
// not depend on the simulator's defaults.
std::vector<std::string> busyArgs(bool realistic) {
  const auto us = [realistic](uint32_t value) { return std::to_string(realistic ? value : 0); };
  return {"--erase-busy-us",  us(kEraseBusyUs), "--program-busy-us",
          us(kProgramBusyUs), "--crc-busy-us",  us(kCrcBusyUs)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the measurements and collects the report. Each table method builds scenarios, has flash()
// run them through sandbox(), and writes medians to its own stream; straceCounts() goes to
// sandbox() directly. The methods are tied by recorded state: recordFrames() must come before
// replayTable() and syscallTable(), which read its file, and replayTable() before flashTable(),
// which uses its rig latency. One scratch directory with fixed file names serves them all, so runs
// must not overlap.
class Bench {
 public:
  Bench(Options options, std::string scratch)
      : options_(std::move(options)), scratch_(std::move(scratch)) {}

  void run();

 private:
  std::string path(const std::string& name) const { return scratch_ + "/" + name; }
  std::string script(const std::string& name, const std::string& body) const;
  std::string keep(const std::string& output);
  SandboxRun sandbox(const std::vector<std::string>& args, const std::string& input,
                     const std::string& what, const std::vector<std::string>& toolArgs = {});
  Sample flash(const Scenario& s, const std::string& tool, const std::vector<std::string>& extra);
  void flashTable(const std::vector<Scenario>& scenarios);
  Scenario overBase(const Scenario& s, const std::vector<uint8_t>& image, int count);
  void baseTable(const Scenario& full, const std::vector<uint8_t>& fullBytes,
                 const Scenario& sparse, const std::vector<uint8_t>& sparseBytes);
  void recordFrames(const Scenario& full);
  void replayTable(const Scenario& full);
  void syscallTable(const Scenario& full);
  std::map<std::string, int64_t> straceCounts(const std::string& tool, const std::string& input,
                                              const std::string& name, int64_t& frames);

  Options options_;
  std::string scratch_;
  // The tables, in the order they are printed; measured replay first.
  std::ostringstream flashOut_, baseOut_, replayOut_, syscallOut_;
  // What the pty and the simulator add to each exchange beyond the line
  // time, from the replay client's runs; negative when not measured.
  double rigUsPerExchange_ = -1;
  // Set by a failed run or when no replay pair is comparable, and never cleared; runMain() turns
  // it into the exit status. A missed goal in the base table does not set it.
  bool failed_ = false;
  // Shared by keep() and overBase() to number their files, so either series may have gaps but no
  // name comes twice within a process.
  int kept_ = 0;

  friend int runMain(int, char**);
};

std::string Bench::script(const std::string& name, const std::string& body) const {
  const std::string file = path(name);
  // The last argument asks for an executable file: the sandbox is given this path as its tool.
  if (!testing_support::writeText(file, "#!/bin/sh\n" + body + "\n", true))
    die("cannot write " + file);
  return file;
}

// Keeps a run's output outside the scratch directory, which goes at the end.
std::string Bench::keep(const std::string& output) {
  // The process id separates concurrent benches and the counter separates the files of this one.
  const std::string kept =
      "/tmp/uartflash-bench-" + std::to_string(getpid()) + "-" + std::to_string(++kept_) + ".out";
  testing_support::writeText(kept, output);
  return kept;
}

// Runs the sandbox once and judges the result. A missing namespace ends the bench, since no later
// run could succeed either; other failures are reported and remembered in failed_, but the run is
// still returned, so its numbers go into the medians.
SandboxRun Bench::sandbox(const std::vector<std::string>& args, const std::string& input,
                          const std::string& what, const std::vector<std::string>& toolArgs) {
  testing_support::SandboxCall call;
  call.sandbox = options_.paths.sandbox;
  // The same report path serves each run, so the numbers must be taken from the returned run
  // before the next one starts.
  call.reportPath = path("report");
  // The sandbox's own options end at "--"; after it come the input file and then the tool's extra
  // arguments.
  call.args = concat(concat(args, {"--", input}), toolArgs);
  call.limitMs = kRunLimitMs;
  SandboxRun run = testing_support::runSandbox(call);
  if (run.status == kNoNamespaceStatus)
    die("the sandbox gets no mount namespace here (exit 77)");
  // A zero status is not enough: the chip must also have passed at least one CRC check and seen no
  // misuse of its protocol.
  if (run.status != 0 || run.number("crc_passed") < 1 || run.number("misuse") != 0) {
    failed_ = true;
    progress(what + ": FAILED (status " + std::to_string(run.status) + ", crc_passed " +
             std::to_string(run.number("crc_passed")) + ", misuse " +
             std::to_string(run.number("misuse")) + "), output kept in " +
             keep(run.out + run.wholeErr()));
  }
  return run;
}

Sample Bench::flash(const Scenario& s, const std::string& tool,
                    const std::vector<std::string>& extra) {
  const std::string countFile = path(kAllocCountFile);
  // Without this, a run that writes no count, such as one of the plain tool or the replay client,
  // would pick up the number an earlier counted run left behind.
  unlink(countFile.c_str());
  const SandboxRun run =
      sandbox(concat(concat({"--tool", tool, "--wire-model"}, s.chipArgs), extra), s.hexPath,
              s.label, s.toolArgs);
  Sample sample;
  sample.wallS = static_cast<double>(run.number("wall_ms")) / kMsPerSecond;
  sample.boundS = static_cast<double>(run.number("lower_bound_us")) / kUsPerSecond;
  sample.spanS = static_cast<double>(run.number("span_us")) / kUsPerSecond;
  // The report's keys are made from the part names, for example lower_bound_wire_us, so
  // kBoundParts must keep the spelling the report uses.
  for (size_t i = 0; i < kBoundParts.size(); ++i)
    sample.boundPartsS[i] =
        static_cast<double>(run.number(std::string("lower_bound_") + kBoundParts[i] + "_us")) /
        kUsPerSecond;
  // Both numbers are milliseconds, so the quotient needs no conversion: 30 ms of CPU in 1500 ms of
  // wall time is 0.02. A wall time of 0 leaves the share at 0 instead of dividing by it.
  if (run.number("wall_ms") > 0)
    sample.cpuShare =
        static_cast<double>(run.number("cpu_ms")) / static_cast<double>(run.number("wall_ms"));
  sample.frames = run.number("frames");
  sample.sectorsErased = run.number("sectors_erased");
  sample.programmingFrames =
      run.number("frames_sram") + run.number("frames_continue") + run.number("frames_flash");
  const std::string count = testing_support::readText(countFile);
  if (!count.empty())
    sample.allocations = std::stoll(count);
  return sample;
}

// Measures each scenario with realistic busy times and the allocation counter loaded. The second
// table, of the lower bound's parts, is built in a separate stream during the same loop and
// appended after the explanatory text.
void Bench::flashTable(const std::vector<Scenario>& scenarios) {
  // The variables are exported inside the script, so the shell itself has started without the
  // preloaded library. exec then replaces the shell with the tool, which keeps the process and
  // hands on its arguments unchanged through "$@".
  const std::string counted =
      script("counted-tool", "export LD_PRELOAD='" + options_.paths.counter +
                                 "'\nexport UARTFLASH_ALLOC_COUNT_FILE='" + path(kAllocCountFile) +
                                 "'\nexec '" + options_.paths.tool + "' \"$@\"");
  flashOut_ << "### Flashing, median of " << options_.runs
            << " runs\n\nWire model on; chip busy times: erase " << kEraseBusyUs / 1000
            << " ms, flash-from-SRAM " << kProgramBusyUs / 1000 << " ms, CRC check "
            << kCrcBusyUs / 1000 << " ms.\n\n"
            << "| image | wall | lower bound | wall / bound | wall / (bound + rig), est. | tool "
               "CPU / wall "
               "| frames | bytes sent | frames left out | heap allocations |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  std::ostringstream parts;
  parts << "| image | line | busy beyond the line | sleeps | countdowns | response budgets |\n"
        << "|---|---:|---:|---:|---:|---:|\n";
  for (const Scenario& s : scenarios) {
    std::vector<Sample> samples;
    for (int i = 0; i < options_.runs; ++i) {
      progress(s.label + ", run " + std::to_string(i + 1) + " of " + std::to_string(options_.runs));
      samples.push_back(flash(s, counted, busyArgs(true)));
    }
    std::vector<int64_t> allocations;
    for (const Sample& x : samples)
      allocations.push_back(x.allocations);
    // Searches for two neighbours that differ; finding none means all runs allocated equally
    // often. Counts of 5, 5 and 7 stop at the second pair, and the row then shows the first count
    // marked "(varies!)".
    const bool constant = std::adjacent_find(allocations.begin(), allocations.end(),
                                             std::not_equal_to<>()) == allocations.end();
    // The columns are medians taken separately, so the wall / bound column is a ratio of medians
    // and need not belong to a single run.
    const double wall = medianOf(samples, [](const Sample& x) { return x.wallS; });
    const double bound = medianOf(samples, [](const Sample& x) { return x.boundS; });
    const double frames = medianOf(samples, [](const Sample& x) { return x.frames; });
    const double programming =
        medianOf(samples, [](const Sample& x) { return x.programmingFrames; });
    // The full amount is 64 * 686 = 43904 programming frames; an image that takes 10976 of them
    // leaves out 1 - 0.25, shown as 75.0 %. State polls and other frames are not part of this
    // count.
    const double leftOut = 1.0 - programming / (kSectorCount * kFramesPerWholeSector);
    // The latency is in microseconds per exchange, so 40000 frames at 50 us add 2 s to the bound.
    // While the latency is still -1 this value has no meaning, and the row prints "-" instead.
    const double rigged = bound + frames * rigUsPerExchange_ / kUsPerSecond;
    flashOut_ << "| " << s.label << " | " << fixed(wall, 2, " s") << " | " << fixed(bound, 2, " s")
              << " | " << fixed(bound > 0 ? wall / bound : 0, 3) << " | "
              << (rigUsPerExchange_ >= 0 && rigged > 0 ? fixed(wall / rigged, 3) : "-") << " | "
              << fixed(100 * medianOf(samples, [](const Sample& x) { return x.cpuShare; }), 2, " %")
              << " | " << grouped(static_cast<int64_t>(frames)) << " | "
              << grouped(static_cast<int64_t>(frames) * 4) << " | " << fixed(100 * leftOut, 1, " %")
              << " | " << allocations.front() << (constant ? "" : " (varies!)") << " |\n";
    parts << "| " << s.label;
    for (size_t i = 0; i < kBoundParts.size(); ++i)
      parts << " | "
            << fixed(medianOf(samples, [i](const Sample& x) { return x.boundPartsS[i]; }), 3, " s");
    parts << " |\n";
  }
  flashOut_ << "\nLower bound: the least time any tool could take for the frames the chip got: "
               "line time of every frame and answer, chip busy time not covered by it, the sleeps "
               "the tool must make (reset pulse, 5 ms after each busy state poll, 1 s after a busy "
               "CRC poll), retry countdowns and the 500 ms budget of an unanswered frame. "
            << (rigUsPerExchange_ >= 0
                    ? "Rig: what the pseudo-terminal and the simulator add to each exchange, as "
                      "the replay client below measures it (" +
                          fixed(rigUsPerExchange_, 1, " us") +
                          "), times the frames; an estimate, since that latency follows the "
                          "machine's load, which changes between runs. "
                    : std::string())
            << "Frames left out: programming frames (write-SRAM, continue-write, flash-from-SRAM) "
               "saved against sending all 2048 bytes of every sector ("
            << kFramesPerWholeSector << " frames each). Allocations: every malloc, calloc, "
            << "realloc and aligned allocation of the tool process, counted by a preloaded library."
            << "\n\nThe lower bound's parts (median):\n\n"
            << parts.str() << "\n";
}

// `image` (as the tool will store it, checksum included) with one byte
// changed in each of `count` sectors spread over the flash, the checksum
// made to match: a chip that holds it holds a whole image.
std::vector<uint8_t> withChangedSectors(std::vector<uint8_t> image, int count) {
  for (int i = 0; i < count; ++i) {
    // Spreads the changes evenly and keeps them off the last sector: for a count of 8, i * 63 / 8
    // gives sectors 0, 7, 15, 23, 31, 39, 47 and 55. As i stays below count, the result stays
    // below 63. A count of 64 needs every sector and so uses i itself. The sectors are distinct
    // for the counts in kChangedSectorCounts.
    const size_t sector = count == kSectorCount
                              ? static_cast<size_t>(i)
                              : static_cast<size_t>(i * (kSectorCount - 1) / count);
    // XOR with a nonzero value is sure to change the byte. The middle of the sector is well away
    // from the checksum in the last four bytes of the flash, which is rewritten below.
    image[sector * kSectorBytes + kSectorBytes / 2] ^= 0x5A;
  }
  sim::storeChecksum(image);
  return image;
}

// The base that differs from `image` in `count` sectors, written for the
// chip to hold and the tool to read: the scenario of a flash over it.
Scenario Bench::overBase(const Scenario& s, const std::vector<uint8_t>& image, int count) {
  // The checksum goes in before the changes, so that a count of 0 yields exactly the image the
  // tool will store.
  std::vector<uint8_t> stored = image;
  sim::storeChecksum(stored);
  const std::vector<uint8_t> base = withChangedSectors(stored, count);
  const std::string file = path("base-" + std::to_string(++kept_) + ".bin");
  // Built from iterators, the string keeps zero bytes, which are ordinary image data here.
  if (!testing_support::writeText(file, std::string(base.begin(), base.end())))
    die("cannot write " + file);
  // One file goes to both sides: the chip starts with it in its flash and the tool is told that
  // this is what the chip holds.
  return {s.label, s.hexPath, {"--initial-flash", file}, {"--base", file}};
}

// A full flash against flashes over a base that the chip holds, for bases
// that differ from the image in 0 to 64 sectors, one after the other in each
// run; and the sparse image over itself, whose last sector holds little
// more than the checksum.
void Bench::baseTable(const Scenario& full, const std::vector<uint8_t>& fullBytes,
                      const Scenario& sparse, const std::vector<uint8_t>& sparseBytes) {
  struct Row {
    int changed;
    Scenario scenario;
    bool ofFull;  // compared with the full flash of `full`
    std::vector<Sample> samples;
  };
  std::vector<Row> rows;
  for (const int count : kChangedSectorCounts)
    rows.push_back({count, overBase(full, fullBytes, count), true, {}});
  // Needs no full flash to compare with: with no changed sectors its goal is the fixed allowance
  // alone.
  rows.push_back({0, overBase(sparse, sparseBytes, 0), false, {}});
  std::vector<Sample> fulls;
  for (int i = 0; i < options_.runs; ++i) {
    progress("full flash against flashes over a base, run " + std::to_string(i + 1) + " of " +
             std::to_string(options_.runs));
    // Taking the full flash and each base flash once per round spreads a drift in the machine's
    // load over all rows, instead of putting it on whichever was measured last.
    fulls.push_back(flash(full, options_.paths.tool, busyArgs(true)));
    for (Row& row : rows)
      row.samples.push_back(flash(row.scenario, options_.paths.tool, busyArgs(true)));
  }
  const auto wall = [](const Sample& x) { return x.wallS; };
  const auto bound = [](const Sample& x) { return x.boundS; };
  const double fullWall = medianOf(fulls, wall);
  baseOut_ << "### Flashing over a base, median of " << options_.runs << " runs\n\n"
           << "The chip holds a base that differs from the image in k sectors (one byte each, "
           << "spread over the flash, the base's own checksum in its last four bytes); the tool "
           << "flashes the image with `--base` naming that base. Wire model and busy times as "
           << "above; in each run the full flash of image " << full.label << " (no base; median "
           << fixed(fullWall, 2, " s") << ") and the base flashes one after the other. Goal: at "
           << "most (k + 1) / 64 of the full flash plus " << fixed(kBaseAllowanceS, 1)
           << " s (k = 0: at most " << fixed(kBaseAllowanceS, 1) << " s).\n\n"
           << "| image | sectors changed (k) | sectors written | wall | lower bound | "
              "wall / full flash | goal | met |\n"
           << "|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const Row& row : rows) {
    const int k = row.changed;
    const double w = medianOf(row.samples, wall);
    // With a full flash of 64 s, one changed sector may take 2 * 64 / 64 + 1.5 = 3.5 s. The extra
    // sector in k + 1 is the last one, which is written in any case.
    const double goal =
        k == 0 ? kBaseAllowanceS : (k + 1) * fullWall / kSectorCount + kBaseAllowanceS;
    const double written = medianOf(row.samples, [](const Sample& x) { return x.sectorsErased; });
    baseOut_ << "| " << row.scenario.label << " | " << k << " | " << static_cast<int>(written)
             << " | " << fixed(w, 2, " s") << " | " << fixed(medianOf(row.samples, bound), 2, " s")
             << " | " << (row.ofFull ? fixed(fullWall > 0 ? w / fullWall : 0, 3) : "-") << " | "
             << fixed(goal, 2, " s") << " | " << (w <= goal ? "yes" : "**no**") << " |\n";
  }
  baseOut_ << "\nSectors written: the distinct sectors the chip erased. The last sector is "
              "written even when nothing differs: the chip checks its flash against the "
              "checksum in its own last four bytes, so only once they are the image's does a "
              "passing check prove that it holds the image. An image whose last sector is full "
              "(a) pays 686 frames for it, about 0.5 s on the line, on top of the 1 s the tool "
              "sleeps after the CRC check's first (busy) poll.\n\n";
}

// The frames the replay client sends: those of a tool run without busy times.
void Bench::recordFrames(const Scenario& full) {
  progress("recording the frames of a tool run (busy times 0)");
  // Only the dumped frames matter, so the sample is dropped; a failed run is still noted by
  // sandbox(). The busy times must match those of the replay runs, as the client repeats the
  // recorded polls whatever the chip answers.
  flash(full, options_.paths.tool, concat(busyArgs(false), {"--dump-frames", path("frames.bin")}));
}

// Runs tool and replay client back to back in pairs under the same conditions, compares their
// spans, and derives from the replay runs the latency that flashTable() adds to its bound.
void Bench::replayTable(const Scenario& full) {
  const std::string frames = path("frames.bin");
  std::vector<Sample> tool, replay;
  int leftOut = 0;
  for (int i = 0; i < options_.runs; ++i) {
    progress("tool and replay, pair " + std::to_string(i + 1) + " of " +
             std::to_string(options_.runs));
    tool.push_back(flash(full, options_.paths.tool, busyArgs(false)));
    rename(path("output").c_str(), path("tool-output").c_str());
    // A copy of the scenario with only the input changed, so the chip is set up the same way for
    // both halves of the pair.
    Scenario replayed = full;
    replayed.hexPath = frames;
    replay.push_back(flash(replayed, options_.paths.replay, busyArgs(false)));
    if (replay.back().frames != tool.back().frames) {
      // A retry (an answer that came too late on a loaded machine) makes the
      // pair incomparable.
      progress("pair left out: the replay sent " + std::to_string(replay.back().frames) +
               " frames, the tool " + std::to_string(tool.back().frames) + "; tool output in " +
               keep(path("tool-output")));
      // Both samples go together, so that tool[i] and replay[i] remain the two halves of one pair.
      tool.pop_back();
      replay.pop_back();
      ++leftOut;
    }
  }
  // With no pair left, rigUsPerExchange_ stays negative and the flash table shows no estimate.
  if (tool.empty()) {
    failed_ = true;
    replayOut_ << "### The tool against a minimal replay client\n\nNo comparable pair.\n\n";
    return;
  }
  const auto span = [](const Sample& x) { return x.spanS; };
  const auto cpu = [](const Sample& x) { return x.cpuShare; };
  // One ratio per pair and then their median, so that load which slows both halves of a pair
  // largely cancels out.
  std::vector<double> ratios;
  for (size_t i = 0; i < tool.size(); ++i)
    ratios.push_back(replay[i].spanS > 0 ? tool[i].spanS / replay[i].spanS : 0);
  // What the replay client took beyond the lower bound, per frame: a span of 2.2 s over a bound of
  // 2.0 s with 10000 frames gives 20 us.
  std::vector<double> rig;
  for (const Sample& x : replay)
    rig.push_back((x.spanS - x.boundS) * kUsPerSecond / static_cast<double>(x.frames));
  rigUsPerExchange_ = median(rig);
  replayOut_
      << "### The tool against a minimal replay client, " << tool.size() << " pairs"
      << (leftOut > 0 ? " (" + std::to_string(leftOut) + " left out: the tool retried)" : "")
      << "\n\nImage " << full.label
      << ", wire model on, busy times 0 (every state poll finds the chip idle, so both send "
         "the same "
      << grouped(tool.front().frames)
      << " frames). Span: first frame to last answer on the simulator's clock, so process "
         "start and the reset pulse are left out.\n\n"
      << "| | tool | replay client | tool / replay |\n|---|---:|---:|---:|\n"
      << "| span (median) | " << fixed(medianOf(tool, span), 3, " s") << " | "
      << fixed(medianOf(replay, span), 3, " s") << " | " << fixed(median(ratios), 4) << " |\n"
      << "| per exchange | "
      << fixed(medianOf(tool, span) * kUsPerSecond / static_cast<double>(tool.front().frames), 1,
               " us")
      << " | "
      << fixed(medianOf(replay, span) * kUsPerSecond / static_cast<double>(tool.front().frames), 1,
               " us")
      << " | |\n"
      << "| CPU / wall | " << fixed(100 * medianOf(tool, cpu), 2, " %") << " | "
      << fixed(100 * medianOf(replay, cpu), 2, " %") << " | |\n\n";
}

// Runs the program under strace and returns the number of calls by system call name; the frames
// the chip got come back through the last parameter. The wire model is not switched on here.
std::map<std::string, int64_t> Bench::straceCounts(const std::string& tool,
                                                   const std::string& input,
                                                   const std::string& name, int64_t& frames) {
  const std::string summary = path(name + ".strace");
  // strace writes its summary to a file of its own through -o, which keeps it apart from the
  // traced program's output; -f includes child processes and threads.
  const std::string traced =
      script(name + "-traced", "exec strace -f -c -o '" + summary + "' '" + tool + "' \"$@\"");
  const SandboxRun run = sandbox(concat({"--tool", traced}, busyArgs(false)), input, name);
  frames = run.number("frames");
  std::map<std::string, int64_t> calls;
  std::istringstream lines(testing_support::readText(summary));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word)
      f.push_back(word);
    // Table rows start with a digit, the percentage; the heading and the dashed rules do not and
    // are skipped. The errors column is blank for calls that never failed, so the name is taken as
    // the last word: "45.00 0.001 10 100 5 read" and the same row without the 5 both give read =
    // 100.
    if (f.size() >= 5 && isdigit(static_cast<unsigned char>(f[0][0])))
      calls[f.back()] = std::stoll(f[3]);
  }
  return calls;
}

void Bench::syscallTable(const Scenario& full) {
  progress("system calls of the tool and the replay client (strace)");
  int64_t toolFrames = 0, replayFrames = 0;
  const std::string frames = path("frames.bin");
  const auto tool = straceCounts(options_.paths.tool, full.hexPath, "tool", toolFrames);
  const auto replay = straceCounts(options_.paths.replay, frames, "replay", replayFrames);
  // A call that strace did not list counts as 0, and so does a run without frames, which avoids
  // dividing by zero.
  const auto per = [](const std::map<std::string, int64_t>& calls, const char* name,
                      int64_t frames) {
    const auto it = calls.find(name);
    const double count = it == calls.end() ? 0 : static_cast<double>(it->second);
    return fixed(frames > 0 ? count / static_cast<double>(frames) : 0, 2);
  };
  syscallOut_ << "### System calls per exchange\n\n`strace -f -c` on image " << full.label
              << " (wire model off, busy times 0): every call of the process, start-up "
                 "included, divided by the frames sent.\n\n"
              << "| | total | poll | read | write | clock_gettime | other |\n"
              << "|---|---:|---:|---:|---:|---:|---:|\n";
  // Both tuples have the same types, which the braced list requires; the loop body is thus shared
  // by the two programs.
  for (const auto& [label, calls, count] :
       {std::tuple{"tool", tool, toolFrames}, std::tuple{"replay client", replay, replayFrames}}) {
    // strace's closing row is stored under "total" like any call, and the "other" column is that
    // sum less the four calls named here.
    int64_t all = calls.count("total") ? calls.at("total") : 0;
    int64_t known = 0;
    for (const char* name : {"poll", "read", "write", "clock_gettime"})
      if (calls.count(name))
        known += calls.at(name);
    syscallOut_ << "| " << label << " | " << per(calls, "total", count) << " | "
                << per(calls, "poll", count) << " | " << per(calls, "read", count) << " | "
                << per(calls, "write", count) << " | " << per(calls, "clock_gettime", count)
                << " | "
                << fixed(count > 0 ? static_cast<double>(all - known) / static_cast<double>(count)
                                   : 0,
                         2)
                << " |\n";
  }
  syscallOut_ << "\n";
}

void Bench::run() {
  const std::string fullHex = path("full.hex");
  const std::string sparseHex = path("sparse.hex");
  if (!testing_support::writeText(fullHex, bench::toIntelHex(bench::fullImage(kSeed))) ||
      !testing_support::writeText(sparseHex, bench::toIntelHex(bench::sparseImage(kSeed))))
    die("cannot write the images into " + scratch_);
  const Scenario full{"(a) full 128 KB, random", fullHex, {}};
  const Scenario sparse{"(b) sparse: 40 KB + 3 KB", sparseHex, {}};
  const Scenario retry{"(c) sparse, one dropped echo", sparseHex, {"--fault", kDroppedEcho}};
  const auto wanted = [this](const char* part) {
    // Commas around both the list and the name make only whole entries match: "base" is found in
    // ",flash,base," but "bas" is not. Spaces are not stripped, and an unknown entry simply
    // selects no table.
    return ("," + options_.parts + ",").find(std::string(",") + part + ",") != std::string::npos;
  };
  // Both parts feed the recorded frames to the replay client, so the recording comes first and is
  // made once for the two.
  if (wanted("replay") || wanted("syscalls"))
    recordFrames(full);
  // Comes before the flash table although it is printed after it, because that table needs the rig
  // latency measured here.
  if (wanted("replay"))
    replayTable(full);
  if (wanted("flash"))
    flashTable({full, sparse, retry});
  if (wanted("base"))
    baseTable(full, bench::fullImage(kSeed), sparse, bench::sparseImage(kSeed));
  if (wanted("syscalls"))
    syscallTable(full);
  // The report order is fixed here, independent of the order of measuring; a part that was not
  // wanted contributes an empty string.
  const std::string all = flashOut_.str() + baseOut_.str() + replayOut_.str() + syscallOut_.str();
  fputs(all.c_str(), stdout);
}

int runMain(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // Text that is not a number makes atoi return 0, which becomes 1 run, as do zero and negative
    // values. An option that lacks its value fails the hasValue test and ends in the usage
    // message.
    if (arg == "--runs" && hasValue)
      options.runs = std::max(1, atoi(argv[++i]));
    else if (arg == "--parts" && hasValue)
      options.parts = argv[++i];
    else if (arg == "--sandbox" && hasValue)
      options.paths.sandbox = argv[++i];
    else if (arg == "--tool" && hasValue)
      options.paths.tool = argv[++i];
    else if (arg == "--replay" && hasValue)
      options.paths.replay = argv[++i];
    else if (arg == "--malloc-counter" && hasValue)
      options.paths.counter = argv[++i];
    else
      die("usage: uartflash-bench [--runs N] [--parts flash,base,replay,syscalls] [--sandbox PATH] "
          "[--tool PATH] [--replay PATH] [--malloc-counter PATH]");
  }
  // Declared before the bench, so it is destroyed after it and the directory outlasts the runs
  // that use it.
  const testing_support::TempDir scratch("uartflash-bench");
  if (!scratch.ok())
    die(std::string("mkdtemp: ") + strerror(errno));
  Bench bench(options, scratch.path());
  bench.run();
  return bench.failed_ ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runMain(argc, argv);
}
