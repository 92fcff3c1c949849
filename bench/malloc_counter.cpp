// Preloaded into the tool (LD_PRELOAD) to count its heap allocations: every
// malloc, calloc, realloc and aligned allocation (operator new ends in
// malloc). At exit the count goes to the file that UARTFLASH_ALLOC_COUNT_FILE
// names. The tool itself knows nothing of it.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr const char* kCountFileVariable = "UARTFLASH_ALLOC_COUNT_FILE";
constexpr mode_t kFileMode = 0644;

std::atomic<unsigned long long> allocations{0};

void count() {
  allocations.fetch_add(1, std::memory_order_relaxed);
}

// Plain descriptor I/O: the heap may not be used any more at this point.
__attribute__((destructor)) void writeCount() {
  const char* path = getenv(kCountFileVariable);
  if (path == nullptr || *path == '\0')
    return;
  char text[32];
  const int length = snprintf(text, sizeof text, "%llu\n", allocations.load());
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0 || length <= 0)
    return;
  [[maybe_unused]] const ssize_t written = write(fd, text, static_cast<size_t>(length));
  close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr)
    return ENOMEM;
  *result = pointer;
  return 0;
}

}  // extern "C"
