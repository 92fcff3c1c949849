#pragma once

#include "image/firmware_image.h"
#include "image/sector_difference.h"
#include "programmer/chip_programmer.h"
#include "programmer/run_record.h"

// What the retried steps of one run share. Points at main's run, programmer,
// image and run record (which may be null); lives only while the
// whole-flash retry runs.
struct FlashJob {
  RunContext* run = nullptr;
  ChipProgrammer* programmer = nullptr;
  const FirmwareImage* image = nullptr;
  int sector = 0;  // the sector flashSector works on; written only by flashAll
  RunRecord* record = nullptr;
  // Sectors that the next pass leaves as they are, the base holding them
  // already; the pass empties it, so that every later one writes them all.
  SectorSet keep;
};

// The whole sequence: wait for the flash, every sector under its own retry
// (but those kept), then the chip's CRC check.
bool flashAll(FlashJob* job);
// Erase and program job->sector.
bool flashSector(FlashJob* job);
// Restart the chip, itself retried.
bool restartChipWithRetry(FlashJob* job);

// The whole-flash level, as main runs it.
bool flashWithRetry(FlashJob* job);
