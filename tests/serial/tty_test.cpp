#include "serial/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "console/status_line.h"
#include "support/capture.h"
#include "support/emulated_ioctl.h"
#include "support/temp_dir.h"
#include "sysio/device_holders.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::wipe;

// A pseudo-terminal: the test holds the master, the code under test opens the
// slave by its path as it would the chip's tty.
class PtyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0) << strerror(errno);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slavePath_ = ptsname(master_);
  }
  void TearDown() override {
    if (fd_.isOpen())
      closeTTY(std::move(fd_), original_);
    close(master_);
  }

  Console console_;
  int master_ = -1;
  UniqueFd fd_;
  termios original_{};
  std::string slavePath_;
};

TEST_F(PtyPair, ConfiguresRawNonBlockingLineAt115200) {
  // What an earlier user of the port may have left: two stop bits and flow
  // control in both directions must not survive the setup.
  {
    int plain = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(plain, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(plain, &before), 0);
    before.c_cflag |= CSTOPB | HUPCL | CRTSCTS;
    before.c_iflag |= IXOFF | IXON;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(plain, TCSANOW, &before), 0);
    close(plain);
  }

  CapturedOutput output;
  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  output.finish();
  ASSERT_TRUE(fd_.isOpen());
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");

  termios t{};
  ASSERT_EQ(tcgetattr(fd_.get(), &t), 0);
  EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & PARENB, 0u);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u) << "closing must not drop the modem lines";
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u) << "8N1 without hardware flow control";
  EXPECT_EQ(t.c_iflag & IXOFF, 0u) << "no XON/XOFF sent into the frames";

  const int flags = fcntl(fd_.get(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);

  // Nothing received: a read returns at once instead of blocking.
  char byte;
  const ssize_t n = read(fd_.get(), &byte, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == EAGAIN));
}

TEST_F(PtyPair, DiscardsInputThatArrivedBeforeSetup) {
  int plain = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(plain, 0);
  // A whole line: the slave is still canonical and shows nothing before it.
  ASSERT_EQ(write(master_, "stale\n", 6), 6);
  pollfd pfd{plain, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1) << "the stale bytes never reached the slave";

  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  close(plain);
  ASSERT_TRUE(fd_.isOpen());

  ASSERT_EQ(write(master_, "N", 1), 1);
  pfd = {fd_.get(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  char buf[8] = {};
  EXPECT_EQ(read(fd_.get(), buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'N');
}

// The lowest free descriptor number; a leaked descriptor moves it.
int lowestFreeDescriptor() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

// What a terminal holds that the raw setup changes: they must all come back.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(PtyPair, ClosingPutsTheOriginalSettingsBack) {
  // The slave stays open on our side so that its settings outlive the close.
  const int watcher = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(watcher, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(watcher, &before), 0);
  before.c_lflag |= ECHO | ICANON;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(watcher, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(watcher, &before), 0);

  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  ASSERT_TRUE(fd_.isOpen());
  termios raw{};
  ASSERT_EQ(tcgetattr(watcher, &raw), 0);
  ASSERT_FALSE(sameSettings(raw, before)) << "the setup changed nothing";

  closeTTY(std::move(fd_), original_);
  termios after{};
  ASSERT_EQ(tcgetattr(watcher, &after), 0);
  EXPECT_TRUE(sameSettings(after, before));
  close(watcher);
}

TEST_F(PtyPair, SecondOpenFindsTheLineInUseUntilTheFirstCloses) {
  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  ASSERT_TRUE(fd_.isOpen());
  termios settingsWhileHeld{};
  ASSERT_EQ(tcgetattr(fd_.get(), &settingsWhileHeld), 0);

  Console console;
  const int freeBefore = lowestFreeDescriptor();
  CapturedOutput output;
  termios second{};
  EXPECT_FALSE(openTTY(console_, slavePath_.c_str(), second, SystemRoots{}).isOpen());
  output.finish();
  EXPECT_EQ(output.out(), wipe());
  EXPECT_EQ(output.err(), wipe() + slavePath_ + ": in use by another process\n");
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
  // The refused run did not touch the line's settings.
  termios settingsAfter{};
  ASSERT_EQ(tcgetattr(fd_.get(), &settingsAfter), 0);
  EXPECT_TRUE(sameSettings(settingsAfter, settingsWhileHeld));

  closeTTY(std::move(fd_), original_);
  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  EXPECT_TRUE(fd_.isOpen()) << "the lock outlived the close";
}

// Exclusive use keeps out later openers that are not root, while the run
// holds the line only.
TEST_F(PtyPair, ExclusiveWhileOpenOnly) {
  const int watcher = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(watcher, 0);
  int exclusive = 1;
  if (testing_support::answeredByEmulator(ioctl(watcher, TIOCGEXCL, &exclusive))) {
    close(watcher);
    GTEST_SKIP() << testing_support::kEmulatedIoctl;
  }
  EXPECT_EQ(exclusive, 0);

  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  ASSERT_TRUE(fd_.isOpen());
  ASSERT_EQ(ioctl(watcher, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  closeTTY(std::move(fd_), original_);
  ASSERT_EQ(ioctl(watcher, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(watcher);
}

// Another process holds the line with TIOCEXCL: root's open gets through,
// but the run must not take the line, nor clear the holder's mode.
TEST_F(PtyPair, LineHeldExclusivelyByAnotherIsRefusedAndLeftSo) {
  const int holder = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  int exclusive = 0;
  if (testing_support::answeredByEmulator(ioctl(holder, TIOCGEXCL, &exclusive))) {
    close(holder);
    GTEST_SKIP() << testing_support::kEmulatedIoctl;
  }
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  termios held{};
  ASSERT_EQ(tcgetattr(holder, &held), 0);

  CapturedOutput output;
  fd_ = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{});
  output.finish();
  EXPECT_FALSE(fd_.isOpen());
  EXPECT_EQ(output.err(), wipe() + slavePath_ + ": in use by another process\n");
  ASSERT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  termios after{};
  ASSERT_EQ(tcgetattr(holder, &after), 0);
  EXPECT_TRUE(sameSettings(after, held));
  close(holder);
}

const std::string kOwnTerminal =
    " is a terminal of this session (/dev/tty, /dev/ptmx or the tool's own standard input, "
    "output or error), not the chip's tty\n";

// The user's own terminal would see the reset pulse's frames as garbage on
// the screen: refused before anything is changed, whatever name it goes by.
TEST_F(PtyPair, OwnTerminalIsRefused) {
  // The slave as standard input, as in `uartflash fw.hex $(tty)`.
  const int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  const int slave = open(slavePath_.c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(dup2(slave, 0), 0);
  close(slave);
  CapturedOutput output;
  // A second name of the same device.
  const std::string otherName = "/dev/pts/../pts/" + slavePath_.substr(slavePath_.rfind('/') + 1);
  const bool stdinTaken = openTTY(console_, otherName.c_str(), original_, SystemRoots{}).isOpen();
  const bool ptmxTaken = openTTY(console_, "/dev/ptmx", original_, SystemRoots{}).isOpen();
  output.finish();
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_FALSE(stdinTaken);
  EXPECT_FALSE(ptmxTaken);
  EXPECT_EQ(output.err(), wipe() + "openTTY: " + otherName + kOwnTerminal + wipe() +
                              "openTTY: /dev/ptmx" + kOwnTerminal);

  // /dev/tty, in a child that has the slave as its controlling terminal.
  CapturedOutput childOutput;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    const int controlling = open(slavePath_.c_str(), O_RDWR);
    termios original{};
    _exit(controlling >= 0 && !openTTY(console_, "/dev/tty", original, SystemRoots{}).isOpen() ? 0
                                                                                               : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  childOutput.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(childOutput.err(), wipe() + "openTTY: /dev/tty" + kOwnTerminal);
}

// The settings of the slave as the master sees them, for "nothing changed".
std::string settingsOf(int master) {
  termios t{};
  EXPECT_EQ(tcgetattr(master, &t), 0);
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// Runs `body` in a child, which exits 0 when it returns true; the child's
// output is the caller's to capture. True when the child exited 0.
template <typename Body>
bool inChild(Body body) {
  const pid_t child = fork();
  if (child == 0)
    _exit(body() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Another process that merely keeps the tty open takes no lock and is seen
// all the same: refused, named, the settings untouched. A search of /proc
// that cannot be made refuses too.
TEST_F(PtyPair, TtyOpenInAnotherProcessIsRefused) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    prctl(PR_SET_NAME, "getty");
    const int fd = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    [[maybe_unused]] const ssize_t n = write(ready[1], "x", 1);
    pause();
    _exit(fd >= 0 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  const std::string before = settingsOf(master_);

  CapturedOutput output;
  const bool taken = openTTY(console_, slavePath_.c_str(), original_, SystemRoots{}).isOpen();
  const SystemRoots noProc{.proc = "/nonexistent/proc", .sys = "/nonexistent/sys"};
  const bool takenUnseen = openTTY(console_, slavePath_.c_str(), original_, noProc).isOpen();
  output.finish();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  EXPECT_FALSE(taken);
  EXPECT_FALSE(takenUnseen);
  EXPECT_EQ(output.err(), wipe() + slavePath_ + ": in use by another process (" +
                              std::to_string(holder) + " getty)\n" + wipe() + slavePath_ +
                              ": cannot tell whether another process has it open: the search of "
                              "/proc did not finish (0 of 0 processes searched in " +
                              std::to_string(kHolderScanLimit.count() / 1000) + " s)\n");
  EXPECT_EQ(settingsOf(master_), before);
}

// Kernel messages would land among the chip's answers: a tty that either
// list names as the kernel's console is refused, whatever its name there.
TEST_F(PtyPair, KernelConsoleIsRefused) {
  struct stat st {};
  ASSERT_EQ(stat(slavePath_.c_str(), &st), 0);
  const std::string number =
      std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  testing_support::TempDir proc("uartflash-proc");
  testing_support::TempDir sys("uartflash-sys");
  testing_support::TempDir empty("uartflash-empty");
  testing_support::writeText(proc.file("consoles"),
                             "tty0                 -WU (E  p  )    4:1\nttyS9                -W- "
                             "(EC p a)    " +
                                 number + "\n");
  for (const char* dir : {"class", "class/tty", "class/tty/console", "class/tty/ttyAMA7"})
    ASSERT_EQ(mkdir(sys.file(dir).c_str(), 0755), 0);
  testing_support::writeText(sys.file("class/tty/console/active"), "tty0 ttyAMA7\n");
  testing_support::writeText(sys.file("class/tty/ttyAMA7/dev"), number + "\n");
  const std::string before = settingsOf(master_);

  CapturedOutput output;
  const bool takenByProc = openTTY(console_, slavePath_.c_str(), original_,
                                   {.proc = proc.path().c_str(), .sys = "/nonexistent"})
                               .isOpen();
  const bool takenBySys = openTTY(console_, slavePath_.c_str(), original_,
                                  {.proc = empty.path().c_str(), .sys = sys.path().c_str()})
                              .isOpen();
  output.finish();

  EXPECT_FALSE(takenByProc);
  EXPECT_FALSE(takenBySys);
  const std::string message = wipe() + "openTTY: " + slavePath_ +
                              " is the kernel's console (console= on the kernel command line): its "
                              "messages would mix with the chip's answers\n";
  EXPECT_EQ(output.err(), message + message);
  EXPECT_EQ(settingsOf(master_), before);
}

// `uartflash fw.hex $(tty) </dev/null >log 2>&1`: the session's controlling
// terminal, by a name of its own and none of the standard descriptors on it.
TEST_F(PtyPair, ControllingTerminalByAnyNameIsRefused) {
  const std::string otherName = "/dev/pts/../pts/" + slavePath_.substr(slavePath_.rfind('/') + 1);
  const bool sessionAnswers = inChild([&] {
    setsid();
    const int controlling = open(slavePath_.c_str(), O_RDWR);
    pid_t session = 0;
    const bool answers =
        controlling >= 0 && ioctl(controlling, TIOCGSID, &session) == 0 && session == getsid(0);
    close(controlling);
    return answers;
  });
  if (!sessionAnswers)
    GTEST_SKIP()
        << "a terminal here does not tell its session (TIOCGSID fails, as under qemu-user)";
  CapturedOutput output;
  const bool refused = inChild([&] {
    setsid();
    const int controlling = open(slavePath_.c_str(), O_RDWR);
    if (controlling < 0)
      return false;
    close(controlling);
    termios original{};
    return !openTTY(console_, otherName.c_str(), original, SystemRoots{}).isOpen();
  });
  output.finish();
  EXPECT_TRUE(refused);
  EXPECT_EQ(output.err(), wipe() + "openTTY: " + otherName +
                              " is the controlling terminal of this session, not the chip's tty\n");
}

struct OpenFailure {
  const char* name;
  bool regularFile;
  const char* prefix;
  int err;
  const char* what;  // instead: what it is, when it is no tty and is never opened
};

class OpenTTYFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenTTYFailure, PrintsOneMessageAndLeavesNothingOpen) {
  const OpenFailure& c = GetParam();
  std::string path = "/tmp/uartflash-no-such-tty-XXXXXX";
  if (c.regularFile) {
    const int file = mkstemp(path.data());
    ASSERT_GE(file, 0);
    close(file);
  }
  Console console;
  const int freeBefore = lowestFreeDescriptor();

  CapturedOutput output;
  termios original{};
  const UniqueFd fd = openTTY(console, path.c_str(), original, SystemRoots{});
  output.finish();
  if (c.regularFile)
    unlink(path.c_str());

  EXPECT_FALSE(fd.isOpen());
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
  EXPECT_EQ(output.out(), wipe());
  if (c.what != nullptr)
    EXPECT_EQ(output.err(), wipe() + path + " is not a tty: " + c.what + "\n");
  else
    EXPECT_EQ(output.err(), wipe() + c.prefix + path + ": " + strerror(c.err) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTTYFailure,
    ::testing::Values(OpenFailure{"MissingPath", false,
                                  "openTTY: An error occurred while opening tty ", ENOENT, nullptr},
                      OpenFailure{"RegularFile", true, "", 0, "a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
