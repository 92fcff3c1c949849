/*
 * Supplies the monotonic clock as one constant set of plain functions that the waits call through
 * a pointer; their context argument goes unused here, as this clock keeps no state.
 */
#include "sysio/clock.h"

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;

std::optional<SteadyMs> systemNow(void*) {
  return readSteadyClock();
}

void systemSleep(void*, std::chrono::microseconds pause) {
  usleep(static_cast<useconds_t>(pause.count()));
}

constexpr Clock kSystemClock{nullptr, systemNow, systemSleep};

}  // namespace

const Clock& systemClock() {
  return kSystemClock;
}

std::optional<SteadyMs> readSteadyClock() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
    return std::nullopt;
  // Widened before the multiplication so that a 32-bit time_t cannot overflow.
  return SteadyMs(std::chrono::milliseconds(static_cast<int64_t>(now.tv_sec) * kMsPerSecond +
                                            now.tv_nsec / kNsPerMs));
}
