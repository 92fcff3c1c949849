#pragma once

// The simulated chip's programming interface as a pure state machine: bytes
// and reset levels in, response bytes and state out. No I/O, no clock of its
// own: the caller passes the time in microseconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr size_t kFlashSize = 131072;
inline constexpr size_t kSectorSize = 2048;
inline constexpr size_t kNvrSize = 256;
inline constexpr size_t kLockBitsSize = 9;

using Frame = std::array<uint8_t, 4>;

enum class FaultKind {
  NoAnswer,   // the frame is taken but nothing is sent back
  Short,      // only the first two bytes of the answer are sent
  Corrupt,    // byte 3 of the answer is inverted
  Extra,      // one byte (0x5A) more than the answer is sent
  Late,       // the answer is sent `lateMs` after the frame
  StuckBusy,  // the status byte keeps the busy bit set from this frame on
};

struct Fault {
  uint8_t command = 0;  // command code of the frames it hits
  int first = 1;        // 1-based index among frames with that code, over the model's life
  int count = 1;        // consecutive matching frames hit; 0 means every one from `first` on
  FaultKind kind = FaultKind::NoAnswer;
  uint32_t lateMs = 600;
};

struct ChipConfig {
  uint32_t eraseBusyUs = 0;    // sector erase
  uint32_t programBusyUs = 0;  // flash-from-SRAM
  uint32_t crcBusyUs = 0;      // CRC check over the flash
  int silentEnables = 0;       // the first N enable-interface frames get no answer
  int crcFailures = 0;         // the first N CRC checks report failure whatever the flash holds
  std::vector<uint8_t> garbageAfterReset;  // sent right after each restart
  std::vector<Fault> faults;
};

// What the chip sends back after an input: `bytes`, `delayUs` after the input.
struct Output {
  std::vector<uint8_t> bytes;
  uint32_t delayUs = 0;
};

struct Record {
  std::vector<Frame> frames;                  // every complete frame, in order
  std::array<int, 256> framesByCommand{};     // count per command code
  int resets = 0;                             // falls of the reset line to 0
  std::vector<int> sectorsErased;             // in order of the erase commands
  std::vector<int> sectorsProgrammed;         // in order of flash-from-SRAM commands
  int crcChecks = 0;
  int crcPassed = 0;
  std::vector<std::string> misuse;            // protocol misuse, one line each
};

class ChipModel {
 public:
  explicit ChipModel(ChipConfig config = {});

  // Level 1 holds the chip in reset (it answers nothing); the fall to 0
  // restarts it with its interface disabled.
  Output setResetLevel(int level, uint64_t nowUs);
  // Bytes written by the tool; frames are assembled four bytes at a time.
  Output receive(std::span<const uint8_t> bytes, uint64_t nowUs);

  const std::vector<uint8_t>& flash() const { return flash_; }
  std::vector<uint8_t>& flash() { return flash_; }
  const std::array<uint8_t, kNvrSize>& nvr() const { return nvr_; }
  std::array<uint8_t, kNvrSize>& nvr() { return nvr_; }
  const std::array<uint8_t, kLockBitsSize>& lockBits() const { return lockBits_; }
  std::array<uint8_t, kLockBitsSize>& lockBits() { return lockBits_; }
  const Record& record() const { return record_; }
  ChipConfig& config() { return config_; }
  bool interfaceEnabled() const { return interfaceEnabled_; }
  bool inReset() const { return inReset_; }

 private:
  // Implementation state is the simulator's own business.
  ChipConfig config_;
  std::vector<uint8_t> flash_;
  std::array<uint8_t, kNvrSize> nvr_{};
  std::array<uint8_t, kLockBitsSize> lockBits_{};
  Record record_;
  bool interfaceEnabled_ = false;
  bool inReset_ = false;
};

}  // namespace sim
