#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gpio/reset_line.h"
#include "image/firmware_image.h"
#include "programmer/command_frame.h"
#include "programmer/run_record.h"
#include "serial/port_latency.h"
#include "sysio/system_roots.h"
#include "sysio/unique_fd.h"

// The connection to the chip: its tty, its reset line and whether its
// programming interface is enabled. Every chip operation returns false on
// failure or cancellation, having printed its own report. Once the tty hung up
// or failed (reported once, when found), every operation fails at once and
// silently: nothing can bring the line back within the run.
class ChipProgrammer {
 public:
  // Unless `keepPortLatency`, the tty's receive trigger and low-latency mode
  // are lowered before the first frame and put back at the destruction. What
  // the run does is noted in `record`, if given. The tty and a sysfs reset
  // line are looked up under `roots`.
  ChipProgrammer(const char* ttyPath, const ResetLineChoice& resetLineChoice,
                 bool keepPortLatency = false, RunRecord* record = nullptr,
                 const SystemRoots& roots = {});
  explicit ChipProgrammer(const char* ttyPath);  // no reset line, no pulse
  ~ChipProgrammer();
  ChipProgrammer(const ChipProgrammer&) = delete;
  ChipProgrammer& operator=(const ChipProgrammer&) = delete;

  bool enableInterface();
  bool restartChip();
  // One reset pulse and nothing after it: the chip leaves the programming
  // interface and starts what its flash holds.
  bool restartIntoFirmware();

  bool waitForFMS();
  bool eraseSector(uint8_t sector);

  bool writeSRAM(uint16_t address, uint8_t value);
  bool continueWrite(const uint8_t* bytes);
  bool flashFromSRAM(uint8_t sector);
  bool programSector(const FirmwareImage& image, int sector);

  bool runCRCCheck();

  bool eraseChip();
  bool readNVR();
  bool readLockBits();
  bool writeNVR();

  // Declared before the descriptor: openTTY fills it in.
  termios ttyOriginal{};
  UniqueFd ttyFd;
  PortLatency portLatency;  // what this run changed on the tty's port
  ResetLine resetLine;
  bool interfaceEnabled = false;
  RunRecord* record = nullptr;

 private:
  // Guard and cancel check that open every chip operation.
  bool canOperate() const;
  // Writes one frame and collects its response; returns the byte count, or
  // kNoExchange when the caller must fail without a report: the run was
  // cancelled before the frame went out, or the line is gone.
  int exchange(const CommandFrame& frame, Response& response);
  // Reports the lost line, once for the run, and marks it lost.
  void loseLine(LineState line);
  // An echo command: true on an exact echo, else the mismatch report.
  bool exchangeEcho(const CommandFrame& frame);
  // A command the chip echoes at once and carries out afterwards: the echo is
  // judged only once the flash state machine is idle again.
  bool exchangeThenWaitForFMS(const CommandFrame& frame);
  // A value command or state poll: true with all four bytes, else the
  // short-response report.
  bool exchangeValue(const CommandFrame& frame, Response& response);
  // Reads one byte per index with `frameFor(index)` and prints the dump line.
  bool readValueTable(const char* stage, const char* dumpPrefix, CommandFrame (*frameFor)(uint8_t),
                      std::span<uint8_t> values);

  std::string ttyPath_;        // quoted, for the message of a lost line
  int missedReadsInARow_ = 0;  // value reads without a complete answer, since the last one
};

std::string formatDumpLine(const char* prefix, std::span<const uint8_t> bytes, char terminator);

// Seconds that runCRCCheck lets the chip's check stay busy. Tests shorten it;
// the program never changes it.
extern int64_t crcBusyLimitS;

// The NVR content that writeNVR writes; offsets 0 to 8 are never sent.
extern const std::array<uint8_t, 256> nvrTemplate;  // NOLINT(readability-identifier-naming)
