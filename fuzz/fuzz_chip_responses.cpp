// Arbitrary chip answers to the chip operations.
//
// The programmer opens a real pseudo-terminal (openTTY needs a tty:
// tcgetattr fails on a socket), but from then on its line and its clock are
// virtual: the linker sends its calls of read, write, poll, clock_gettime,
// usleep and sleep here (-Wl,--wrap=...). A frame the tool writes is answered
// at once from a script taken from the fuzz input; a poll with nothing to
// read moves the virtual clock on to the next scheduled answer byte or to
// the poll's time limit. So silence costs no real time, every input runs the
// same way each time, and the 500 ms budgets, enable pauses, FMS and CRC
// polls all play out in microseconds.
//
// Checks: no crash (sanitizers); no response read takes a fifth byte; every
// operation ends within a bound of chip time (the virtual clock), and real
// hangs are caught by libFuzzer's -timeout.
//
// Input: byte 0 picks the operation, bytes 1 to 3 its sector and the data
// pattern of programSector, the rest is the script, one entry per frame: a
// head byte (kind in bits 0-2, argument in bits 3-7) and the entry's bytes.
// Where the script ends the peer answers like a good chip, first bringing a
// line whose answers are out of step back into step.
//
// Run with -close_fd_mask=3: the tool's status line and reports would drown
// the fuzzer's own output.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_report.h"
#include "image/firmware_image.h"
#include "programmer/chip_programmer.h"
#include "programmer/command_frame.h"

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kFrameSize = 4;
constexpr uint8_t kGoodStatus = kStatusCRCPassed;  // idle, CRC passed
constexpr uint8_t kExtraFill = 0x5A;
constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kUsPerS = 1000000;
// The virtual clock starts well away from zero, like a real one.
constexpr int64_t kClockStartUs = 1000 * kUsPerS;
// Pauses of a split answer: inside the 500 ms budget, near its end, past it.
constexpr std::array<int64_t, 8> kSplitDelaysMs = {1, 20, 100, 300, 480, 520, 700, 2000};

// Chip time an operation may take at most, after the interface is enabled:
// every response at its 500 ms limit, each FMS wait at a generous 5 s, a CRC
// check at 70 s. A chip that keeps reporting busy must not hold the tool
// beyond these.
constexpr int64_t kResponseBoundMs = 500;
constexpr int64_t kFMSWaitBoundMs = 5000;
constexpr int64_t kCRCCheckBoundMs = 70000;
constexpr int64_t kEnableBoundMs = 10 * (kResponseBoundMs + 100);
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

// Set on the thread that runs the tool, while an input runs: libFuzzer's own
// threads (the memory watch sleeps a second at a time) keep the real calls.
thread_local bool toolThread = false;

// The tool's line and clock while it runs, and the scripted chip behind them.
struct VirtualLine {
  struct Delivery {
    int64_t atUs;
    std::vector<uint8_t> bytes;
  };

  std::string path;  // the pty slave the tool opens
  int fd = -1;       // the tool's descriptor for it
  int64_t nowUs = kClockStartUs;
  std::deque<uint8_t> arrived;     // answer bytes the tool can read now
  std::vector<Delivery> upcoming;  // answer bytes still on their way
  CommandFrame partial{};
  size_t partialSize = 0;
  Script script;
  int stuckStatus = -1;  // the status check-state reports past the script, if set
  int stuckPollsLeft = kStuckPolls;

  bool counting = false;  // response reads are counted once enabled
  int readsSinceFrame = 0;
  int64_t deadlineUs = 0;  // 0: none
  Operation operation = Operation::EnableOnly;

  void reset(const std::string& ttyPath, Script s) {
    *this = VirtualLine{};
    path = ttyPath;
    script = s;
  }

  bool isLine(int candidate) const { return toolThread && candidate >= 0 && candidate == fd; }

  void advanceTo(int64_t us) {
    nowUs = std::max(nowUs, us);
    if (deadlineUs != 0 && nowUs > deadlineUs) {
      fail(std::string(operationName(operation)) + " still running after " +
           std::to_string(operationBoundMs(operation)) + " ms of chip time");
    }
    deliverDue();
  }

  void deliverDue() {
    std::stable_sort(upcoming.begin(), upcoming.end(),
                     [](const Delivery& a, const Delivery& b) { return a.atUs < b.atUs; });
    while (!upcoming.empty() && upcoming.front().atUs <= nowUs) {
      arrived.insert(arrived.end(), upcoming.front().bytes.begin(), upcoming.front().bytes.end());
      upcoming.erase(upcoming.begin());
    }
  }

  // Waits for input as poll would, on the virtual clock.
  int pollIn(int timeoutMs) {
    deliverDue();
    if (!arrived.empty())
      return 1;
    const int64_t limitUs = timeoutMs < 0 ? INT64_MAX : nowUs + timeoutMs * kUsPerMs;
    int64_t next = INT64_MAX;
    for (const Delivery& d : upcoming)
      next = std::min(next, d.atUs);
    if (next <= limitUs) {
      advanceTo(next);
      return 1;
    }
    if (timeoutMs < 0)
      fail("the tool waits for the chip without a time limit");
    advanceTo(limitUs);
    return 0;
  }

  ssize_t read(void* buf, size_t count) {
    deliverDue();
    if (arrived.empty()) {
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min(count, arrived.size());
    std::copy_n(arrived.begin(), n, static_cast<uint8_t*>(buf));
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<ptrdiff_t>(n));
    if (counting) {
      readsSinceFrame += static_cast<int>(n);
      if (readsSinceFrame > static_cast<int>(kFrameSize))
        fail("a response read took a fifth byte");
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const void* buf, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < count; ++i) {
      partial[partialSize++] = bytes[i];
      if (partialSize == kFrameSize) {
        partialSize = 0;
        readsSinceFrame = 0;
        answer(partial);
      }
    }
    return static_cast<ssize_t>(count);
  }

  void answer(const CommandFrame& frame) {
    CommandFrame good = goodResponse(frame);
    if (isCheckState(frame) && stuckStatus >= 0 && script.left == 0 && stuckPollsLeft-- > 0)
      good[3] = static_cast<uint8_t>(stuckStatus);
    std::vector<uint8_t> now;
    std::vector<uint8_t> later;
    int64_t delayMs = 0;
    uint8_t head = 0;
    if (!script.next(head)) {
      // Past the script: complete whatever response is pending into a good
      // one, so that a line left out of step comes back into step.
      if (upcoming.empty())
        now.assign(good.begin() + std::min<ptrdiff_t>(ssize(arrived), 4), good.end());
      else
        now.assign(good.begin(), good.end());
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
    arrived.insert(arrived.end(), now.begin(), now.end());
    if (!later.empty())
      upcoming.push_back({nowUs + delayMs * kUsPerMs, later});
  }
};

VirtualLine& line() {
  static VirtualLine l;
  return l;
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

// The linker sends every call of these from the static objects here; all but
// the tool's own calls on its line during an input pass straight through.
extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_poll(pollfd* fds, nfds_t nfds, int timeout);
int __real_clock_gettime(clockid_t clock, timespec* ts);
int __real_usleep(useconds_t us);
unsigned __real_sleep(unsigned seconds);

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  const int fd = __real_open(path, flags, mode);
  VirtualLine& l = line();
  if (toolThread && fd >= 0 && l.path == path)
    l.fd = fd;
  return fd;
}

ssize_t __wrap_read(int fd, void* buf, size_t count) {
  return line().isLine(fd) ? line().read(buf, count) : __real_read(fd, buf, count);
}

ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  return line().isLine(fd) ? line().write(buf, count) : __real_write(fd, buf, count);
}

int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout) {
  VirtualLine& l = line();
  if (nfds != 1 || !l.isLine(fds[0].fd))
    return __real_poll(fds, nfds, timeout);
  // The line always takes a frame at once.
  if ((fds[0].events & POLLOUT) != 0) {
    fds[0].revents = POLLOUT;
    return 1;
  }
  const int ready = l.pollIn(timeout);
  fds[0].revents = ready ? POLLIN : 0;
  return ready;
}

int __wrap_clock_gettime(clockid_t clock, timespec* ts) {
  VirtualLine& l = line();
  if (!toolThread || clock != CLOCK_MONOTONIC)
    return __real_clock_gettime(clock, ts);
  ts->tv_sec = static_cast<time_t>(l.nowUs / kUsPerS);
  ts->tv_nsec = static_cast<long>(l.nowUs % kUsPerS * 1000);
  return 0;
}

int __wrap_usleep(useconds_t us) {
  VirtualLine& l = line();
  if (!toolThread)
    return __real_usleep(us);
  l.advanceTo(l.nowUs + us);
  return 0;
}

unsigned __wrap_sleep(unsigned seconds) {
  VirtualLine& l = line();
  if (!toolThread)
    return __real_sleep(seconds);
  l.advanceTo(l.nowUs + int64_t{seconds} * kUsPerS);
  return 0;
}

int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::keepReportFd();
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes)
    return 0;
  const auto operation = static_cast<Operation>(data[0] % static_cast<int>(Operation::Count));
  const int sector = data[1] % kSectorCount;

  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    fail("openpty failed");
  const char* slaveName = ttyname(slave);
  if (slaveName == nullptr)
    fail("ttyname failed");

  FirmwareImage& image = blankImage();
  if (operation == Operation::ProgramSector)
    placePattern(image, sector, data[2], data[3]);

  VirtualLine& l = line();
  l.reset(slaveName, Script{data + kHeaderBytes, size - kHeaderBytes});
  l.operation = operation;
  toolThread = true;
  {
    ChipProgrammer programmer(slaveName);
    if (!programmer.ttyFd.isOpen() || programmer.ttyFd.get() != l.fd)
      fail("the programmer did not open its line");
    const int64_t enabledBy = kClockStartUs + (kEnableBoundMs + kResponseBoundMs) * kUsPerMs;
    if (l.nowUs > enabledBy)
      fail("enabling the interface took longer than " + std::to_string(kEnableBoundMs) + " ms");
    if (programmer.interfaceEnabled) {
      l.counting = true;
      l.deadlineUs = l.nowUs + operationBoundMs(operation) * kUsPerMs;
      runOperation(programmer, operation, sector);
    }
  }
  toolThread = false;

  if (operation == Operation::ProgramSector)
    std::fill(image.begin(), image.end(), kBlankByte);
  close(master);
  close(slave);
  return 0;
}
}
