// Arbitrary chip answers to the chip operations.
//
// The programmer talks to a simulated chip in this process (sim::LinkChip)
// through its link and clock seams: the chip's model takes each frame, and a
// frame hook puts answers from a script taken from the fuzz input in place of
// the model's. The link's clock is virtual: a wait for an answer moves it on
// to the answer's arrival or to the wait's deadline, a pause by its length.
// So silence costs no real time, every input runs the same way each time,
// and the 500 ms budgets, enable pauses, FMS and CRC polls all play out in
// microseconds.
//
// Checks, on link and clock seams of the target's own around the chip's: no
// crash (sanitizers); no response read takes a fifth byte after a frame;
// enabling the interface and then the operation each end within a bound of
// chip time, failing as soon as the clock passes it. Real hangs are caught
// by libFuzzer's -timeout.
//
// Input: byte 0 picks the operation, bytes 1 to 3 its sector and the data
// pattern of programSector, the rest is the script, one entry per frame: a
// head byte (kind in bits 0-2, argument in bits 3-7) and the entry's bytes.
// Where the script ends the chip answers like a good one, first bringing a
// line whose answers are out of step back into step.
//
// Run with -close_fd_mask=3: the tool's status line and reports would drown
// the fuzzer's own output.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_report.h"
#include "image/firmware_image.h"
#include "programmer/chip_programmer.h"
#include "programmer/command_frame.h"
#include "programmer/pauses.h"
#include "serial/chip_link.h"
#include "serial/line_state.h"
#include "sim/transport/link_chip.h"
#include "sysio/clock.h"
#include "sysio/deadline.h"

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kFrameSize = 4;
constexpr uint8_t kGoodStatus = kStatusCRCPassed;  // idle, CRC passed
constexpr uint8_t kExtraFill = 0x5A;
constexpr uint64_t kUsPerMs = 1000;
// Pauses of a split answer: inside the 500 ms budget, near its end, past it.
constexpr std::array<uint32_t, 8> kSplitDelaysMs = {1, 20, 100, 300, 480, 520, 700, 2000};

// Chip time an operation may take at most, after the interface is enabled:
// every response at its budget, each FMS wait and a CRC check at their
// limits with room for the last polls (about 5 s and 70 s). A chip that keeps reporting busy must
// not hold the tool beyond these. Enabling makes its attempts, each a response and a pause.
constexpr int64_t kResponseBoundMs = kResponseBudgetMs;
constexpr int64_t kFMSWaitBoundMs = kFMSBusyLimitMs + 2000;
constexpr int64_t kCRCCheckBoundMs = ProgrammerSettings{}.crcBusyLimitS * 1000 + 10000;
constexpr int64_t kEnablePauseMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kEnableRetryPause).count();
constexpr int64_t kEnableBoundMs = kEnableAttempts * (kResponseBoundMs + kEnablePauseMs);
constexpr int kNvrReads = 256;
constexpr int kLockBitReads = 9;
constexpr int kNvrWrites = 247;
// programSector's span is at most 48 bytes: 2 lead-in bytes, 16 main frames.
constexpr int kProgramFrames = 2 * 2 + 1 + 16 + 1;
constexpr int kProgramFMSWaits = 3;
// FMS polls come every 5 ms or so, CRC polls every second: this many outlast
// both bounds above, and keep an input that sticks cheap.
constexpr int kStuckPolls = 1100;

enum class Operation {
  EnableOnly,
  WaitForFMS,
  EraseSector,
  ProgramSector,
  RunCRCCheck,
  ReadNVR,
  ReadLockBits,
  WriteNVR,
  EraseChip,
  Count
};

const char* operationName(Operation operation) {
  constexpr std::array<const char*, static_cast<size_t>(Operation::Count)> kNames = {
      "enableInterface", "waitForFMS",   "eraseSector", "programSector", "runCRCCheck",
      "readNVR",         "readLockBits", "writeNVR",    "eraseChip"};
  return operation == Operation::Count ? "?" : kNames[static_cast<size_t>(operation)];
}

int64_t operationBoundMs(Operation operation) {
  switch (operation) {
    case Operation::EnableOnly:
    case Operation::Count:
      return 0;
    case Operation::WaitForFMS:
      return kFMSWaitBoundMs;
    case Operation::EraseSector:
      return kResponseBoundMs + kFMSWaitBoundMs;
    case Operation::ProgramSector:
      return kProgramFrames * kResponseBoundMs + kProgramFMSWaits * kFMSWaitBoundMs;
    case Operation::RunCRCCheck:
      return kResponseBoundMs + kCRCCheckBoundMs;
    case Operation::ReadNVR:
      return kNvrReads * kResponseBoundMs;
    case Operation::ReadLockBits:
      return kLockBitReads * kResponseBoundMs;
    case Operation::WriteNVR:
      return kNvrWrites * kResponseBoundMs + (kNvrWrites + 1) * kFMSWaitBoundMs;
    case Operation::EraseChip:
      return kResponseBoundMs;
  }
  return 0;
}

enum class EntryKind : uint8_t {
  Echo,       // the frame itself
  Value,      // the frame with byte 3 from the script (status, value); with
              // arg & 1 that status sticks to the next kStuckPolls check-state
              // answers past the script: a chip stuck busy, or stuck without
              // a result, for longer than any wait of the tool may last
  Raw,        // arg & 7 bytes from the script: none, short, or extra
  ShortEcho,  // the first arg & 3 bytes of the frame
  ExtraEcho,  // the good answer and 1 + (arg & 3) more bytes from the script
  Corrupt,    // the good answer with byte arg & 3 changed
  Split,      // the good answer in two parts, the second after a pause
  Silent,     // nothing
};

[[noreturn]] void fail(const std::string& what) {
  fuzz_support::fail("fuzz_chip_responses", what);
}

struct Script {
  const uint8_t* data = nullptr;
  size_t left = 0;

  bool next(uint8_t& byte) {
    if (left == 0)
      return false;
    byte = *data++;
    --left;
    return true;
  }
  uint8_t nextOr(uint8_t fallback) {
    uint8_t byte = fallback;
    next(byte);
    return byte;
  }
};

bool isCheckState(const CommandFrame& frame) {
  return frame == command::kCheckState;
}

CommandFrame goodResponse(const CommandFrame& frame) {
  CommandFrame response = frame;
  if (isCheckState(frame))
    response[3] = kGoodStatus;
  return response;
}

// The chip's answers: the script's in place of the model's, frame by frame.
struct ScriptedAnswers {
  Script script;
  int stuckStatus = -1;  // the status check-state reports past the script, if set
  int stuckPollsLeft = kStuckPolls;
  const sim::LinkChip* chip = nullptr;  // what is still on the line

  void answer(const CommandFrame& frame, std::vector<sim::Output>& answers) {
    CommandFrame good = goodResponse(frame);
    if (isCheckState(frame) && stuckStatus >= 0 && script.left == 0 && stuckPollsLeft-- > 0)
      good[3] = static_cast<uint8_t>(stuckStatus);
    std::vector<uint8_t> now;
    std::vector<uint8_t> later;
    uint32_t delayMs = 0;
    uint8_t head = 0;
    if (!script.next(head)) {
      // Past the script: complete whatever response is pending into a good
      // one, so that a line left out of step comes back into step.
      const size_t pending = std::min(chip->arrivedBytes(), kFrameSize);
      if (chip->bytesOnTheirWay())
        now.assign(good.begin(), good.end());
      else
        now.assign(good.begin() + static_cast<ptrdiff_t>(pending), good.end());
    } else {
      const unsigned arg = head >> 3;
      switch (static_cast<EntryKind>(head & 0x07)) {
        case EntryKind::Echo:
          now.assign(frame.begin(), frame.end());
          break;
        case EntryKind::Value:
          now.assign(frame.begin(), frame.end());
          now[3] = script.nextOr(kGoodStatus);
          if ((arg & 1) != 0)
            stuckStatus = now[3];
          break;
        case EntryKind::Raw:
          for (unsigned i = 0; i < (arg & 7); ++i) {
            uint8_t byte = 0;
            if (!script.next(byte))
              break;
            now.push_back(byte);
          }
          break;
        case EntryKind::ShortEcho:
          now.assign(frame.begin(), frame.begin() + (arg & 3));
          break;
        case EntryKind::ExtraEcho:
          now.assign(good.begin(), good.end());
          for (unsigned i = 0; i <= (arg & 3); ++i)
            now.push_back(script.nextOr(kExtraFill));
          break;
        case EntryKind::Corrupt:
          now.assign(good.begin(), good.end());
          now[arg & 3] ^= static_cast<uint8_t>(script.nextOr(0xFF) | 1);
          break;
        case EntryKind::Split:
          now.assign(good.begin(), good.begin() + (arg & 3));
          later.assign(good.begin() + (arg & 3), good.end());
          delayMs = kSplitDelaysMs[(arg >> 2) & 7];
          break;
        case EntryKind::Silent:
          break;
      }
    }
    answers.assign({sim::Output{now, 0}});
    if (!later.empty())
      answers.push_back(sim::Output{later, static_cast<uint32_t>(delayMs * kUsPerMs)});
  }
};

// The programmer's side of the seams: the chip's link and clock, watched.
struct Watch {
  sim::LinkChip* chip = nullptr;
  ChipLink chipLink;
  int bytesSinceFrame = 0;
  // What is running, and the chip time it must end by.
  const char* running = "";
  int64_t boundMs = 0;
  uint64_t untilUs = 0;

  void startBound(const char* what, int64_t ms) {
    running = what;
    boundMs = ms;
    untilUs = chip->nowUs() + static_cast<uint64_t>(ms) * kUsPerMs;
  }
  void checkBound() const {
    if (chip->nowUs() > untilUs)
      fail(std::string(running) + " still running after " + std::to_string(boundMs) +
           " ms of chip time");
  }
};

Watch& watchOf(void* context) {
  return *static_cast<Watch*>(context);
}

LineState watchedSend(void* context, std::span<const uint8_t> frame) {
  Watch& w = watchOf(context);
  w.bytesSinceFrame = 0;
  return w.chipLink.send(w.chipLink.context, frame);
}

int watchedReceive(void* context, std::span<uint8_t> buf, const Deadline& deadline,
                   LineState& line) {
  Watch& w = watchOf(context);
  const int n = w.chipLink.receive(w.chipLink.context, buf, deadline, line);
  w.checkBound();
  w.bytesSinceFrame += n;
  if (w.bytesSinceFrame > static_cast<int>(kFrameSize))
    fail("a response read took a fifth byte");
  return n;
}

void watchedDrain(void* context) {
  Watch& w = watchOf(context);
  w.chipLink.drain(w.chipLink.context);
}

std::optional<SteadyMs> watchedNow(void* context) {
  const Watch& w = watchOf(context);
  w.checkBound();
  const Clock& clock = w.chip->clock();
  return clock.now(clock.context);
}

void watchedSleep(void* context, std::chrono::microseconds pause) {
  const Watch& w = watchOf(context);
  const Clock& clock = w.chip->clock();
  clock.sleep(clock.context, pause);
  w.checkBound();
}

FirmwareImage& blankImage() {
  static FirmwareImage image(kFlashSize, kBlankByte);
  return image;
}

// A short run of data somewhere in the sector, 0xFF bytes among it now and
// then, so that every lead-in length and blank lead-in bytes come up.
void placePattern(FirmwareImage& image, int sector, uint8_t offsetByte, uint8_t patternByte) {
  const size_t base = static_cast<size_t>(sector) * kSectorSize;
  const size_t offset = (offsetByte & 0x7F) * 16u;
  const size_t length = std::min<size_t>(1 + patternByte % 48, kSectorSize - offset);
  for (size_t j = 0; j < length; ++j)
    image[base + offset + j] = static_cast<uint8_t>(patternByte * 7 + j * 0x3B);
}

void runOperation(ChipProgrammer& programmer, Operation operation, int sector) {
  switch (operation) {
    case Operation::EnableOnly:
    case Operation::Count:
      break;
    case Operation::WaitForFMS:
      programmer.waitForFMS();
      break;
    case Operation::EraseSector:
      programmer.eraseSector(static_cast<uint8_t>(sector));
      break;
    case Operation::ProgramSector:
      programmer.programSector(blankImage(), sector);
      break;
    case Operation::RunCRCCheck:
      programmer.runCRCCheck();
      break;
    case Operation::ReadNVR:
      programmer.readNVR();
      break;
    case Operation::ReadLockBits:
      programmer.readLockBits();
      break;
    case Operation::WriteNVR:
      programmer.writeNVR();
      break;
    case Operation::EraseChip:
      programmer.eraseChip();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::keepReportFd();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes)
    return 0;
  const auto operation = static_cast<Operation>(data[0] % static_cast<int>(Operation::Count));
  const int sector = data[1] % kSectorCount;

  FirmwareImage& image = blankImage();
  if (operation == Operation::ProgramSector)
    placePattern(image, sector, data[2], data[3]);

  ScriptedAnswers scripted{Script{data + kHeaderBytes, size - kHeaderBytes}};
  sim::LinkChip chip({}, [&scripted](const sim::Frame& frame, std::vector<sim::Output>& answers) {
    scripted.answer(frame, answers);
  });
  scripted.chip = &chip;
  Watch watch{&chip, chip.link()};
  const ChipLink link{&watch, watch.chipLink.name, watchedSend, watchedReceive, watchedDrain};
  const Clock clock{&watch, watchedNow, watchedSleep};

  watch.startBound(operationName(Operation::EnableOnly), kEnableBoundMs);
  {
    Console console;
    RunContext run{.link = link, .clock = &clock, .console = console};
    ChipProgrammer programmer(run);
    if (programmer.enableInterface()) {
      watch.startBound(operationName(operation), operationBoundMs(operation));
      runOperation(programmer, operation, sector);
    }
  }

  if (operation == Operation::ProgramSector)
    std::fill(image.begin(), image.end(), kBlankByte);
  return 0;
}
