// uartflash-replay FRAMES TTY: the least a client can do with the chip. Sends
// the recorded frames (4 raw bytes each, as --dump-frames writes them) one
// after the other and waits for each 4-byte answer with poll, nothing else.
// Run in the sandbox in place of the tool, it shows what the pseudo-terminal
// and the simulated chip cost by themselves.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr size_t kFrameSize = 4;
constexpr int kAnswerTimeoutMs = 500;
constexpr int kFailureStatus = 1;

bool readFrames(const char* path, std::vector<uint8_t>& bytes) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr)
    return false;
  std::array<uint8_t, 65536> chunk;
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), file)) > 0)
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  fclose(file);
  return bytes.size() % kFrameSize == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> frames;
  if (argc < 3 || !readFrames(argv[1], frames)) {
    fprintf(stderr, "usage: %s FRAMES TTY (FRAMES: 4 bytes per frame)\n", argv[0]);
    return kFailureStatus;
  }
  const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    perror(argv[2]);
    return kFailureStatus;
  }
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSAFLUSH, &t);

  for (size_t at = 0; at < frames.size(); at += kFrameSize) {
    if (write(fd, &frames[at], kFrameSize) != static_cast<ssize_t>(kFrameSize)) {
      perror("write");
      return kFailureStatus;
    }
    std::array<uint8_t, kFrameSize> answer;
    size_t got = 0;
    while (got < kFrameSize) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kAnswerTimeoutMs) <= 0) {
        fprintf(stderr, "no answer to frame %zu\n", at / kFrameSize + 1);
        return kFailureStatus;
      }
      const ssize_t n = read(fd, answer.data() + got, kFrameSize - got);
      if (n > 0)
        got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return 0;
}
