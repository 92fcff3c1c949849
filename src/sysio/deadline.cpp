#include "sysio/deadline.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

std::optional<SteadyMs> readSteadyClock() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
    return std::nullopt;
  return SteadyMs(std::chrono::milliseconds(static_cast<int64_t>(now.tv_sec) * kMsPerSecond +
                                            now.tv_nsec / kNsPerMs));
}

Deadline::Deadline(std::chrono::milliseconds limit) : start_(readSteadyClock()), limit_(limit) {}

int Deadline::remainingMs() const {
  const std::optional<SteadyMs> now = readSteadyClock();
  if (!start_ || !now || *now < *start_)
    return 0;
  const int64_t left = (limit_ - (*now - *start_)).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}
