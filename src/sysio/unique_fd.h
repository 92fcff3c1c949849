#pragma once

#include <unistd.h>

#include <utility>

// The one owner of a descriptor: closes it exactly once, on destruction or
// reset, on every way out of the code that opened it. Moving hands the
// descriptor on and leaves -1 behind; copying is refused.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // -1 when nothing is held.
  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held, if anything, and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd)
      close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
