/*
 * Runs the simulated chip: received bytes are gathered into frames, each frame is checked,
 * executed and answered, and configured faults then alter the answer. Flash jobs change memory at
 * once and leave only a deadline, which is compared with the time that the caller passes in, so
 * those times must not run backwards. Nothing here locks, so calls from several threads must be
 * serialised by the caller. Misuse is recorded rather than thrown.
 */
#include "sim/chip/chip_model.h"

#include <algorithm>
#include <cstdio>

#include "sim/chip/commands.h"
#include "sim/chip/crc32_mpeg2.h"

namespace sim {
namespace {

// Also fills the SRAM: ANDing 0xFF into flash changes nothing, so SRAM bytes nobody wrote leave
// their flash bytes alone.
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kExtraByte = 0x5A;
constexpr size_t kShortAnswerBytes = 2;
// 131068: the last four flash bytes hold the checksum and are not part of the checked range.
constexpr size_t kChecksumOffset = kFlashSize - 4;
constexpr size_t kFirstWritableNvrOffset = 9;
constexpr uint32_t kUsPerMs = 1000;
constexpr Frame kEnableFrame{kCmdEnable, 0x53, 0xAA, 0x55};

std::string hexFrame(const Frame& frame) {
  return hexBytes(frame);
}

std::string hexByte(unsigned value) {
  Frame one{static_cast<uint8_t>(value)};
  // A Frame has four bytes; only the first carries the value.
  return hexBytes(std::span(one).first(1));
}

// Answers without delay that follow each other reach the tool as one run of
// bytes; only a delayed answer needs an Output of its own.
void addOutput(std::vector<Output>& outputs, Output output) {
  // A silenced answer arrives here empty, and its delay is dropped with it.
  if (output.bytes.empty())
    return;
  // Both delays must be 0. Delays of 0, 0, 600000 and 0 give three outputs, the first holding two
  // answers.
  if (!outputs.empty() && outputs.back().delayUs == 0 && output.delayUs == 0) {
    auto& bytes = outputs.back().bytes;
    bytes.insert(bytes.end(), output.bytes.begin(), output.bytes.end());
    return;
  }
  outputs.push_back(std::move(output));
}

bool hits(const Fault& fault, uint8_t code, int index) {
  // With first = 3 and count = 2, frames 3 and 4 are hit; with count = 0, frame 3 and all later
  // ones.
  if (fault.command != code || index < fault.first)
    return false;
  return fault.count == 0 || index < fault.first + fault.count;
}

}  // namespace

ChipModel::ChipModel(ChipConfig config) : config_(std::move(config)), flash_(kFlashSize, kErased) {
  nvr_.fill(kErased);
  lockBits_.fill(kErased);
  // The smaller size wins: a longer configured list is cut off, a shorter one leaves the rest at
  // 0xFF.
  std::copy_n(config_.nvr.begin(), std::min(config_.nvr.size(), kNvrSize), nvr_.begin());
  std::copy_n(config_.lockBits.begin(), std::min(config_.lockBits.size(), kLockBitsSize),
              lockBits_.begin());
  sram_.fill(kErased);
}

Output ChipModel::setResetLevel(int level, uint64_t nowUs) {
  // Must come before the restart, which drops the job: a CRC check whose time is already up is
  // still counted.
  advance(nowUs);
  if (level != 0) {
    inReset_ = true;
    interfaceEnabled_ = false;
    return {};
  }
  // Only a fall from 1 restarts the chip. Repeated zeros, or a first call with 0, do nothing.
  if (!inReset_)
    return {};
  inReset_ = false;
  restart();
  return {config_.garbageAfterReset, 0};
}

// Flash, NVR, lock bits, the record and enablesSeen_ survive, so silentEnables counts over the
// model's whole life. A CRC check cut short here counts as neither passed nor failed.
void ChipModel::restart() {
  ++record_.resets;
  interfaceEnabled_ = false;
  sram_.fill(kErased);
  sramPointer_ = 0;
  partialCount_ = 0;
  windowCount_ = 0;
  fmsJob_ = FmsJob::None;
  stuckBusy_ = false;
  resultBits_ = 0;
}

Output ChipModel::receive(std::span<const uint8_t> bytes, uint64_t nowUs) {
  Output merged;
  for (Output& output : receiveEach(bytes, nowUs)) {
    if (merged.delayUs == 0)
      merged.delayUs = output.delayUs;
    merged.bytes.insert(merged.bytes.end(), output.bytes.begin(), output.bytes.end());
  }
  return merged;
}

std::vector<Output> ChipModel::receiveEach(std::span<const uint8_t> bytes, uint64_t nowUs) {
  std::vector<Output> outputs;
  if (inReset_) {
    if (!bytes.empty())
      noteMisuse(std::to_string(bytes.size()) + " bytes received while held in reset: discarded");
    return outputs;
  }
  for (uint8_t b : bytes) {
    partial_[partialCount_++] = b;
    if (!interfaceEnabled_) {
      // A disabled chip hunts for the enable frame at every byte, so that a
      // stray byte on the line cannot put it out of step for good.
      if (windowCount_ == window_.size())
        std::shift_left(window_.begin(), window_.end(), 1);
      else
        ++windowCount_;
      window_[windowCount_ - 1] = b;
      // Example: 00 AC 53 AA 55. The first four bytes go out as an ignored frame; the fifth slides
      // the window to AC 53 AA 55 and enables the chip.
      if (windowCount_ == window_.size() && window_ == kEnableFrame) {
        // The enable frame may end in the middle of a group of four. Dropping the leftover bytes
        // makes the next byte the first of a new frame.
        partialCount_ = 0;
        windowCount_ = 0;
        takeFrame(kEnableFrame, nowUs, outputs);
        continue;
      }
    }
    // Reached while disabled too, so that four bytes that are no enable frame are still recorded
    // and noted as misuse.
    if (partialCount_ == partial_.size()) {
      partialCount_ = 0;
      takeFrame(partial_, nowUs, outputs);
    }
  }
  return outputs;
}

void ChipModel::takeFrame(const Frame& frame, uint64_t nowUs, std::vector<Output>& outputs) {
  advance(nowUs);
  record_.frames.push_back(frame);
  const uint8_t code = frame[0];
  // Counted before the frame is judged, so ignored frames and silent enables also use up the
  // indexes that faults refer to.
  const int index = ++record_.framesByCommand[code];
  const CommandInfo* info = findCommand(code);

  Frame answer;
  if (frame == kEnableFrame) {
    // With silentEnables = 2 the third enable frame is the first to be answered. An already
    // enabled chip echoes the frame again.
    ++enablesSeen_;
    if (enablesSeen_ <= config_.silentEnables)
      return;
    interfaceEnabled_ = true;
    answer = frame;
  } else if (!interfaceEnabled_) {
    noteMisuse(hexFrame(frame) + " before the interface was enabled: ignored");
    return;
  } else if (info == nullptr || code == kCmdEnable) {
    noteMisuse(hexFrame(frame) + " is no command: no answer");
    return;
  } else {
    answer = execute(frame, nowUs);
  }

  Output output{{answer.begin(), answer.end()}, 0};
  bool corrupt = false, shortAnswer = false, extra = false, silent = false;
  // The loop mostly sets flags, so several faults can hit one frame and their order in the
  // configuration does not decide how they combine. Of several Late faults the last one sets the
  // delay.
  for (const Fault& fault : config_.faults) {
    if (!hits(fault, code, index))
      continue;
    switch (fault.kind) {
      case FaultKind::NoAnswer:
        silent = true;
        break;
      case FaultKind::Short:
        shortAnswer = true;
        break;
      case FaultKind::Corrupt:
        corrupt = true;
        break;
      case FaultKind::Extra:
        extra = true;
        break;
      case FaultKind::Late:
        output.delayUs = fault.lateMs * kUsPerMs;
        break;
      case FaultKind::StuckBusy:
        // Check-state gets the bit in this one answer; other commands set a flag that busy() obeys
        // until restart() clears it.
        if (code == kCmdState)
          output.bytes[3] |= kStatusBusy;
        else
          stuckBusy_ = true;
        break;
      case FaultKind::HangUp:
        silent = true;
        record_.hungUp = true;
        break;
    }
  }
  // Byte 3 must still exist, so this precedes the shortening. Short and Extra together send two
  // answer bytes and 0x5A; silence comes last and overrides the rest.
  if (corrupt)
    output.bytes[3] ^= 0xFF;
  if (shortAnswer)
    output.bytes.resize(kShortAnswerBytes);
  if (extra)
    output.bytes.push_back(kExtraByte);
  if (silent)
    output.bytes.clear();
  addOutput(outputs, std::move(output));
}

// The code must be in the command set, since the lookup result is dereferenced unchecked;
// takeFrame() ensures that.
Frame ChipModel::execute(const Frame& frame, uint64_t nowUs) {
  const CommandInfo& info = *findCommand(frame[0]);
  // fill[0] describes frame byte 1. Only the first wrong byte is noted, and the command is carried
  // out regardless.
  for (size_t i = 0; i < info.fill.size(); ++i) {
    if (info.fill[i] != kAnyByte && frame[i + 1] != info.fill[i]) {
      noteMisuse(std::string(info.title) + " " + hexFrame(frame) + ": byte " +
                 std::to_string(i + 1) + " should be " + hexByte(info.fill[i]));
      break;
    }
  }

  switch (frame[0]) {
    case kCmdState:
      return {frame[0], frame[1], frame[2], status(nowUs)};
    case kCmdErase:
      eraseSector(frame, nowUs);
      return frame;
    case kCmdWriteSram: {
      // High byte first: 07 FF is 2047, the last valid address. 08 00 is 2048, which is noted and
      // wraps to 0.
      const size_t address = static_cast<size_t>(frame[1]) << 8 | frame[2];
      if (address >= kSectorSize)
        noteMisuse("write-SRAM " + hexFrame(frame) + ": address past the SRAM's 2048 bytes");
      sramPointer_ = address % kSectorSize;
      storeSram(frame[3]);
      return frame;
    }
    // Carries no address: its three bytes go wherever the pointer was left by earlier writes.
    case kCmdContinue:
      for (size_t i = 1; i < frame.size(); ++i)
        storeSram(frame[i]);
      return frame;
    case kCmdFlash:
      programSector(frame, nowUs);
      return frame;
    case kCmdCrc:
      startCrcCheck(frame, nowUs);
      return frame;
    case kCmdEraseChip:
      noteIfBusy(frame, nowUs);
      std::fill(flash_.begin(), flash_.end(), kErased);
      ++record_.chipErases;
      startFms(FmsJob::Erase, config_.eraseBusyUs, nowUs);
      return frame;
    case kCmdReadNvr:
      return {frame[0], frame[1], frame[2], nvr_[frame[2]]};
    case kCmdReadLock: {
      uint8_t value = kErased;
      if (frame[1] < kLockBitsSize)
        value = lockBits_[frame[1]];
      else
        noteMisuse("read-lock-bits " + hexFrame(frame) + ": no such lock-bit byte");
      return {frame[0], frame[1], frame[2], value};
    }
    case kCmdWriteNvr:
      noteIfBusy(frame, nowUs);
      if (frame[2] < kFirstWritableNvrOffset)
        noteMisuse("write-NVR " + hexFrame(frame) + ": offsets below 9 are not written");
      nvr_[frame[2]] = frame[3];
      return frame;
  }
  return frame;  // unreachable: execute sees only codes of the command set
}

void ChipModel::eraseSector(const Frame& frame, uint64_t nowUs) {
  noteIfBusy(frame, nowUs);
  const size_t sector = frame[1];
  // Valid sectors are 0 to 63. For others no job starts, yet execute() still echoes the frame.
  if (sector >= kSectorCount) {
    noteMisuse("erase-sector " + hexFrame(frame) + ": no such sector");
    return;
  }
  auto begin = flash_.begin() + static_cast<std::ptrdiff_t>(sector * kSectorSize);
  std::fill(begin, begin + kSectorSize, kErased);
  record_.sectorsErased.push_back(static_cast<int>(sector));
  startFms(FmsJob::Erase, config_.eraseBusyUs, nowUs);
}

void ChipModel::programSector(const Frame& frame, uint64_t nowUs) {
  noteIfBusy(frame, nowUs);
  const size_t sector = frame[1];
  if (sector >= kSectorCount) {
    noteMisuse("flash-from-SRAM " + hexFrame(frame) + ": no such sector");
    return;
  }
  const size_t base = sector * kSectorSize;
  size_t unerased = 0;
  size_t firstUnerased = 0;
  uint8_t firstFlashByte = 0;
  for (size_t i = 0; i < kSectorSize; ++i) {
    const uint8_t want = sram_[i];
    // SRAM bytes left at 0xFF program nothing: the tool flashes a sector
    // more than once, and earlier bytes must not count against the later run.
    if (want != kErased && (flash_[base + i] & want) != want && unerased++ == 0) {
      // The count goes up only for bytes that need a bit flash no longer has, and the first such
      // byte is kept here before the AND changes it. Flash F0 with SRAM 3C is counted and ends as
      // 30.
      firstUnerased = i;
      firstFlashByte = flash_[base + i];
    }
    flash_[base + i] &= want;
  }
  if (unerased > 0) {
    // Flash bits only go from 1 to 0: these bytes now hold neither value.
    char where[16];
    std::snprintf(where, sizeof where, "0x%06zX", base + firstUnerased);
    noteMisuse("flash-from-SRAM " + hexFrame(frame) + ": " + std::to_string(unerased) +
               " programmed bytes not erased, first at " + where + " (flash " +
               hexByte(firstFlashByte) + ", SRAM " + hexByte(sram_[firstUnerased]) + ")");
  }
  // Cleared only now because the misuse line above still reads it. The write pointer stays where
  // it was.
  sram_.fill(kErased);
  record_.sectorsProgrammed.push_back(static_cast<int>(sector));
  startFms(FmsJob::Program, config_.programBusyUs, nowUs);
}

void ChipModel::storeSram(uint8_t value) {
  // Checked before storing, so filling the SRAM exactly is no misuse. Three bytes from 2047 on
  // land at 2047, 0 and 1, with one note.
  if (sramPointer_ >= kSectorSize) {
    noteMisuse("continue-write past the end of the SRAM: wrapped to 0");
    sramPointer_ = 0;
  }
  sram_[sramPointer_++] = value;
}

void ChipModel::startCrcCheck(const Frame& frame, uint64_t nowUs) {
  noteIfBusy(frame, nowUs);
  ++record_.crcChecks;
  const auto checked = std::span<const uint8_t>(flash_).first(kChecksumOffset);
  uint32_t stored = 0;
  // Most significant byte first: 12 34 56 78 gives 0x12345678.
  for (size_t i = kChecksumOffset; i < kFlashSize; ++i)
    stored = stored << 8 | flash_[i];
  // The verdict is fixed now but held back until the job ends. With crcFailures = 1 the first
  // check fails (1 > 1 is false) and the second depends on the flash.
  pendingCrcPassed_ = record_.crcChecks > config_.crcFailures && crc32Mpeg2(checked) == stored;
  startFms(FmsJob::Crc, config_.crcBusyUs, nowUs);
}

// Replaces any job still running; a CRC check replaced before its end is never tallied. A duration
// of 0 is never busy, as nowUs < fmsDoneUs_ is false at once.
void ChipModel::startFms(FmsJob job, uint32_t durationUs, uint64_t nowUs) {
  fmsJob_ = job;
  fmsDoneUs_ = nowUs + durationUs;
  resultBits_ = 0;
}

// Finishes the running job once its time is up; the model learns the time
// only from its inputs, so every input calls this first.
void ChipModel::advance(uint64_t nowUs) {
  // A stuck chip stays busy here, so its CRC check never delivers a result.
  if (fmsJob_ == FmsJob::None || busy(nowUs))
    return;
  if (fmsJob_ == FmsJob::Crc) {
    resultBits_ = pendingCrcPassed_ ? kStatusCrcPassed : kStatusCrcFailed;
    ++(pendingCrcPassed_ ? record_.crcPassed : record_.crcFailed);
  }
  fmsJob_ = FmsJob::None;
}

bool ChipModel::busy(uint64_t nowUs) const {
  return stuckBusy_ || (fmsJob_ != FmsJob::None && nowUs < fmsDoneUs_);
}

uint8_t ChipModel::status(uint64_t nowUs) const {
  if (busy(nowUs))
    return kStatusBusy | resultBits_;
  // This method is const and cannot finish the job itself, so it works out the result that
  // advance() would store.
  if (fmsJob_ == FmsJob::Crc)  // finished, not yet noticed by advance()
    return pendingCrcPassed_ ? kStatusCrcPassed : kStatusCrcFailed;
  return resultBits_;
}

// Only notes the misuse; the caller goes on with the command.
void ChipModel::noteIfBusy(const Frame& frame, uint64_t nowUs) {
  if (busy(nowUs))
    noteMisuse(std::string(findCommand(frame[0])->title) + " " + hexFrame(frame) +
               " while the flash state machine is busy");
}

void ChipModel::noteMisuse(const std::string& what) {
  // takeFrame() stores a frame before judging it, so the size is that frame's 1-based number.
  // Bytes discarded in reset carry the number of the last frame before them.
  record_.misuse.push_back("frame " + std::to_string(record_.frames.size()) + ": " + what);
}

}  // namespace sim
