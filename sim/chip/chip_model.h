#pragma once

// The simulated chip's programming interface as a pure state machine: bytes
// and reset levels in, response bytes and state out. No I/O, no clock of its
// own: the caller passes the time in microseconds.
//
// What it models:
// - 128 KB flash in 64 sectors of 2048 bytes. Programming only clears bits
//   (flash = flash AND SRAM); erasing sets a sector to 0xFF.
// - A 2048-byte SRAM with a write pointer; it returns to 0xFF after each
//   flash-from-SRAM and at each restart.
// - The flash state machine (FMS): erase-sector, erase-chip, flash-from-SRAM
//   and CRC-check take effect at once but keep the busy bit (0x08) of the
//   status byte set for the configured time. The CRC check then reports
//   passed (0x02) or failed (0x04); those bits stay until the next command
//   that starts the FMS, or a restart.
// - The reset line and the enable handshake: after a restart the chip ignores
//   every frame until it has seen AC 53 AA 55, which it looks for in a sliding
//   window of the last four bytes so that it resynchronises on any byte.
//   Once enabled, frames are strict groups of four bytes.
// Everything the tool does that a real chip would not take kindly to is kept
// as a line in Record::misuse.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr size_t kFlashSize = 131072;
inline constexpr size_t kSectorSize = 2048;
inline constexpr size_t kSectorCount = kFlashSize / kSectorSize;
inline constexpr size_t kNvrSize = 256;
inline constexpr size_t kLockBitsSize = 9;

inline constexpr uint8_t kStatusCrcPassed = 0x02;
inline constexpr uint8_t kStatusCrcFailed = 0x04;
inline constexpr uint8_t kStatusBusy = 0x08;

using Frame = std::array<uint8_t, 4>;

// How a Fault changes the answer to the frames it hits. Unless said
// otherwise the frame itself still takes effect (an erase still erases).
// Frames that get no answer anyway (unknown codes, frames before the
// interface is enabled, silent enables) are not changed by any kind.
enum class FaultKind {
  NoAnswer,   // nothing is sent back; an enable frame still enables
  Short,      // only the first two bytes of the answer are sent
  Corrupt,    // byte 3 of the answer is inverted
  Extra,      // one byte (0x5A) more than the answer is sent
  Late,       // the answer is sent `lateMs` after the frame
  StuckBusy,  // on check-state: that answer reports busy. On any other
              // command: the FMS stays busy (an erase, program or CRC check
              // never finishes) until the next restart
  HangUp,     // no answer, and the chip's side of the line goes away for good
              // (PtyChip closes its end of the pty: the tool's tty hangs up)
};

struct Fault {
  uint8_t command = 0;  // command code of the frames it hits
  int first = 1;        // 1-based index among frames with that code, over the model's life
  int count = 1;        // consecutive matching frames hit; 0 means every one from `first` on
  FaultKind kind = FaultKind::NoAnswer;
  uint32_t lateMs = 600;
};

struct ChipConfig {
  uint32_t eraseBusyUs = 0;    // sector erase and chip erase
  uint32_t programBusyUs = 0;  // flash-from-SRAM
  uint32_t crcBusyUs = 0;      // CRC check over the flash
  int silentEnables = 0;       // the first N enable-interface frames get no answer
                               // and do not enable the interface
  int crcFailures = 0;         // the first N CRC checks report failure whatever the flash holds
  std::vector<uint8_t> garbageAfterReset;  // sent right after each restart
  // What the NVR and the lock bits hold from offset 0 on; the rest is 0xFF.
  std::vector<uint8_t> nvr;
  std::vector<uint8_t> lockBits;
  std::vector<Fault> faults;
  // Time of one byte on the serial line, for PtyChip (the model itself has
  // no line); 0 passes bytes at once. See sim/wire_model.h.
  uint32_t byteTimeNs = 0;
};

// What the chip sends back after an input: `bytes`, `delayUs` after the input.
struct Output {
  std::vector<uint8_t> bytes;
  uint32_t delayUs = 0;
};

struct Record {
  std::vector<Frame> frames;               // every complete frame, in order
  std::array<int, 256> framesByCommand{};  // count per command code
  int resets = 0;                          // falls of the reset line to 0
  std::vector<int> sectorsErased;          // in order of the erase commands
  std::vector<int> sectorsProgrammed;      // in order of flash-from-SRAM commands
  int chipErases = 0;                      // erase-chip commands
  int crcChecks = 0;                       // CRC-check commands taken
  int crcPassed = 0;                       // checks that finished and passed
  int crcFailed = 0;                       // checks that finished and failed
  std::vector<std::string> misuse;         // protocol misuse, one line each
  bool hungUp = false;                     // a HangUp fault took the line away
};

class ChipModel {
 public:
  explicit ChipModel(ChipConfig config = {});

  // Level 1 holds the chip in reset (it answers nothing); the fall to 0
  // restarts it with its interface disabled.
  Output setResetLevel(int level, uint64_t nowUs);
  // Bytes written by the tool; frames are assembled four bytes at a time.
  // All answers merged into one Output: fine for one frame per call, and for
  // several frames as long as none of their answers is delayed (the delay
  // of the first delayed answer applies to all bytes).
  Output receive(std::span<const uint8_t> bytes, uint64_t nowUs);
  // The same, keeping answers with different delays apart, in frame order;
  // consecutive answers without delay are merged.
  std::vector<Output> receiveEach(std::span<const uint8_t> bytes, uint64_t nowUs);

  // The status byte that check-state would report now.
  uint8_t status(uint64_t nowUs) const;
  bool busy(uint64_t nowUs) const;

  const std::vector<uint8_t>& flash() const { return flash_; }
  std::vector<uint8_t>& flash() { return flash_; }
  const std::array<uint8_t, kNvrSize>& nvr() const { return nvr_; }
  std::array<uint8_t, kNvrSize>& nvr() { return nvr_; }
  const std::array<uint8_t, kLockBitsSize>& lockBits() const { return lockBits_; }
  std::array<uint8_t, kLockBitsSize>& lockBits() { return lockBits_; }
  const std::array<uint8_t, kSectorSize>& sram() const { return sram_; }
  size_t sramPointer() const { return sramPointer_; }
  const Record& record() const { return record_; }
  ChipConfig& config() { return config_; }
  bool interfaceEnabled() const { return interfaceEnabled_; }
  bool inReset() const { return inReset_; }

 private:
  enum class FmsJob { None, Erase, Program, Crc };

  void restart();
  void advance(uint64_t nowUs);
  void startFms(FmsJob job, uint32_t durationUs, uint64_t nowUs);
  void takeFrame(const Frame& frame, uint64_t nowUs, std::vector<Output>& outputs);
  // The answer to a frame of the command set while the interface is enabled.
  Frame execute(const Frame& frame, uint64_t nowUs);
  void eraseSector(const Frame& frame, uint64_t nowUs);
  void programSector(const Frame& frame, uint64_t nowUs);
  void storeSram(uint8_t value);
  void startCrcCheck(const Frame& frame, uint64_t nowUs);
  void noteIfBusy(const Frame& frame, uint64_t nowUs);
  void noteMisuse(const std::string& what);

  ChipConfig config_;
  std::vector<uint8_t> flash_;
  std::array<uint8_t, kNvrSize> nvr_{};
  std::array<uint8_t, kLockBitsSize> lockBits_{};
  std::array<uint8_t, kSectorSize> sram_{};
  size_t sramPointer_ = 0;
  Record record_;
  bool interfaceEnabled_ = false;
  bool inReset_ = false;

  Frame partial_{};  // bytes of the frame being assembled
  size_t partialCount_ = 0;
  Frame window_{};  // the last four bytes, while the interface is disabled
  size_t windowCount_ = 0;
  int enablesSeen_ = 0;

  FmsJob fmsJob_ = FmsJob::None;
  uint64_t fmsDoneUs_ = 0;
  bool stuckBusy_ = false;
  bool pendingCrcPassed_ = false;
  uint8_t resultBits_ = 0;  // CRC result of the last finished check
};

}  // namespace sim
