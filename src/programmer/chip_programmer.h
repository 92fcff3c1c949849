#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "image/firmware_image.h"
#include "programmer/command_frame.h"
#include "programmer/run_context.h"
#include "programmer/run_record.h"

// What a programmer is set to besides its chip.
struct ProgrammerSettings {
  // Seconds that runCRCCheck lets the chip's check stay busy. The chip's
  // check over its 128 KB ends far sooner; one still busy after this long is
  // stuck, and the whole-flash retry starts over.
  int64_t crcBusyLimitS = 60;
};

// The connection to the chip: its link, its reset line and whether its
// programming interface is enabled, on a clock that every pause and time
// limit is measured on. Every chip operation returns false on failure or
// cancellation, having printed its own report. Once the line hung up or
// failed (reported once, when found), every operation fails at once and
// silently: nothing can bring the line back within the run.
class ChipProgrammer {
 public:
  // The chip behind the run's link and reset line, on its clock; `run`
  // must outlive the programmer. Nothing is sent yet: the first restartChip
  // (or, for a chip already out of reset, enableInterface) opens the
  // programming interface. A link without send leaves every operation
  // refused; a reset line without setLevel leaves restartChip refused. What
  // the run does is noted in `record`, if given.
  explicit ChipProgrammer(RunContext& run, const ProgrammerSettings& settings = {},
                          RunRecord* record = nullptr);
  ChipProgrammer(const ChipProgrammer&) = delete;
  ChipProgrammer& operator=(const ChipProgrammer&) = delete;

  // Enables the programming interface of a chip out of reset; the interface
  // counts as enabled when this succeeded.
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

  bool interfaceEnabled() const { return interfaceEnabled_; }
  // Whether there is a line to the chip at all (the tty could be had).
  bool hasLink() const { return run_->link.send != nullptr; }
  // Whether there is a reset line that can be driven.
  bool hasResetLine() const { return run_->resetLine.setLevel != nullptr; }

 private:
  // Guard and cancel check that open every chip operation.
  bool canOperate() const;
  // Writes one frame and collects its response; returns the byte count, or
  // kNoExchange when the caller must fail without a report: the run was
  // cancelled before the frame went out, or the line is gone.
  int exchange(const CommandFrame& frame, Response& response);
  // Notes in the record why the run may end here.
  void noteFailure(const char* why);
  // checkResponse, noting a wrong answer.
  bool judgeEcho(const Response& response, int count, const CommandFrame& frame);
  // Reports the lost line, once for the run, and marks it lost.
  void loseLine(LineState line);
  // Notes in the record that the interface came up, when it did.
  void noteAnswer();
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

  RunContext* run_;
  int64_t crcBusyLimitS_;  // the settings' one value read after construction
  bool interfaceEnabled_ = false;
  RunRecord* record_ = nullptr;
  int missedReadsInARow_ = 0;  // value reads without a complete answer, since the last one
};

std::string formatDumpLine(const char* prefix, std::span<const uint8_t> bytes, char terminator);

// The NVR content that writeNVR writes; offsets 0 to 8 are never sent.
extern const std::array<uint8_t, 256> nvrTemplate;  // NOLINT(readability-identifier-naming)
