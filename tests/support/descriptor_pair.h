#pragma once

// Connected descriptor pairs for the transfer tests, closed at scope end.

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/descriptor_reads.h"

namespace testing_support {

struct DescriptorPair {
  int reader = -1;
  int writer = -1;

  static DescriptorPair pipe() {
    int fds[2] = {-1, -1};
    ::pipe(fds);
    return DescriptorPair(fds[0], fds[1]);
  }
  static DescriptorPair socketPair() {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    return DescriptorPair(fds[0], fds[1]);
  }

  DescriptorPair(int r, int w) : reader(r), writer(w) {}
  DescriptorPair(const DescriptorPair&) = delete;
  DescriptorPair& operator=(const DescriptorPair&) = delete;
  DescriptorPair(DescriptorPair&& other) noexcept : reader(other.reader), writer(other.writer) {
    other.reader = other.writer = -1;
  }
  ~DescriptorPair() {
    closeReader();
    closeWriter();
  }

  void closeReader() { closeFd(reader); }
  void closeWriter() { closeFd(writer); }

  // Makes `writer` non-blocking and writes until the kernel takes no more, so
  // that a peer that never reads is simulated. Returns the bytes queued.
  size_t fillWriter() {
    setNonBlocking(writer);
    std::vector<char> chunk(4096, 'f');
    size_t queued = 0;
    for (;;) {
      const ssize_t n = ::write(writer, chunk.data(), chunk.size());
      if (n <= 0)
        break;
      queued += static_cast<size_t>(n);
    }
    return queued;
  }

  // Everything pending on `reader`, without waiting.
  std::vector<char> pending() {
    setNonBlocking(reader);
    const std::string bytes = readToEnd(reader);
    return {bytes.begin(), bytes.end()};
  }

  static void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

}  // namespace testing_support
