/*
 * Starts and stops a child process that keeps a tty occupied. The parent forks, then blocks on a
 * pipe until the child reports in one int how its open went, 0 or an errno value, so a successful
 * return means that the tty is already held.
 */
#include "sim/sandbox/tty_holder.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr size_t kReadChunk = 256;
// A tty set to return at once may give nothing again and again.
constexpr timespec kEmptyReadPause = {0, 1000000};

// Runs in a child of a process with threads: system calls only.
[[noreturn]] void hold(const char* tty, TtyHolder kind, int ready) {
  if (kind == TtyHolder::Open)
    prctl(PR_SET_NAME, "tty-holder");
  else if (kind == TtyHolder::Reader)
    prctl(PR_SET_NAME, "tty-reader");
  // O_NOCTTY keeps the tty from becoming the child's controlling terminal.
  const int fd = open(tty, O_RDWR | O_NOCTTY);
  const int err = fd < 0 || (kind == TtyHolder::Exclusive && ioctl(fd, TIOCEXCL) != 0) ? errno : 0;
  [[maybe_unused]] const ssize_t n = write(ready, &err, sizeof err);
  close(ready);
  if (err != 0)
    _exit(1);
  char buffer[kReadChunk];
  while (kind == TtyHolder::Reader) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno != EINTR && errno != EAGAIN)
      break;
    if (got <= 0)
      nanosleep(&kEmptyReadPause, nullptr);
  }
  for (;;)
    pause();
}

}  // namespace

pid_t startTtyHolder(const std::string& tty, TtyHolder kind, std::string& error) {
  if (kind == TtyHolder::None)
    return 0;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + strerror(errno);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    hold(tty.c_str(), kind, ready[1]);
  }
  // With this copy left open, a child that died before reporting would leave the read waiting
  // forever instead of giving end of file.
  close(ready[1]);
  int err = 0;
  ssize_t n = 0;
  while (pid > 0 && (n = read(ready[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  // A short read with no error code means the child ended without a report, which is told as
  // EPIPE. A failed fork passes -1 on to stopTtyHolder, which ignores it.
  if (pid < 0 || n != static_cast<ssize_t>(sizeof err) || err != 0) {
    error = "hold " + tty + ": " + strerror(pid < 0 ? errno : err != 0 ? err : EPIPE);
    stopTtyHolder(pid);
    return -1;
  }
  return pid;
}

void stopTtyHolder(pid_t holder) {
  if (holder <= 0)
    return;
  kill(holder, SIGKILL);
  while (waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace sim
