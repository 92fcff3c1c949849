#pragma once

// Feeds a FIFO from a thread of its own, as a producer at the other end of a
// pipe would: block after block until `next` has no more; then it closes its
// end, or keeps it open without writing until it is stopped, so that the
// reader sees no end of the input. Counts the bytes the pipe took; the pipe is made as
// small as the system allows, so that what sits in it is known.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class FifoFeeder {
 public:
  // Fills `block` with the next bytes to write; false when there are none.
  using NextBlock = std::function<bool(std::string& block)>;

  // A reader that never comes or never returns must not hang the test
  // forever: the silent end is closed after this long.
  static constexpr std::chrono::seconds kHoldLimit{30};
  static constexpr int kSmallestPipe = 4096;
  static constexpr useconds_t kReaderPollUs = 1000;

  enum class AtEnd { HoldOpen, Close };

  FifoFeeder(const std::string& path, NextBlock next, AtEnd atEnd = AtEnd::HoldOpen)
      : path_(path), next_(std::move(next)), atEnd_(atEnd) {
    if (mkfifo(path.c_str(), 0600) == 0)
      thread_ = std::thread([this] { feed(); });
  }
  ~FifoFeeder() { stop(); }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  // Ends the feeding (closing the FIFO) and returns the bytes written.
  size_t stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
    return written_;
  }

  bool started() const { return thread_.joinable(); }
  size_t pipeCapacity() const { return pipeCapacity_; }
  // True once every block is written and the end is only held open.
  bool idle() const { return idle_; }

 private:
  void feed() {
    // A write after the reader closed its end fails with EPIPE here instead
    // of ending the test process.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    int fd = -1;
    // The reader opens its end without blocking; wait for it here.
    while (fd < 0 && !isStopping()) {
      fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno != ENXIO)
        return;
      if (fd < 0)
        usleep(kReaderPollUs);
    }
    if (fd < 0)
      return;
    fcntl(fd, F_SETFL, 0);
    fcntl(fd, F_SETPIPE_SZ, kSmallestPipe);
    pipeCapacity_ = static_cast<size_t>(fcntl(fd, F_GETPIPE_SZ));
    std::string block;
    bool readerGone = false;
    while (!readerGone && !isStopping() && next_(block)) {
      for (size_t at = 0; at < block.size();) {
        const ssize_t n = write(fd, block.data() + at, block.size() - at);
        if (n < 0 && errno == EINTR)
          continue;
        if (n < 0) {
          readerGone = true;  // EPIPE: the reader closed its end
          break;
        }
        at += static_cast<size_t>(n);
        written_ += static_cast<size_t>(n);
      }
    }
    idle_ = true;
    if (atEnd_ == AtEnd::HoldOpen) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kHoldLimit, [this] { return stopping_; });
    }
    close(fd);
  }

  bool isStopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  std::string path_;
  NextBlock next_;
  AtEnd atEnd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<size_t> written_{0};
  std::atomic<size_t> pipeCapacity_{0};
  std::atomic<bool> idle_{false};
  std::thread thread_;
};

}  // namespace testing_support
