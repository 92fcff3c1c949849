/*
 * Keeps a start reading and works out what is left from a fresh reading of the same clock.
 */
#include "sysio/deadline.h"

#include <algorithm>
#include <limits>

Deadline::Deadline(std::chrono::milliseconds limit, const Clock& clock)
    : clock_(&clock), start_(clock.now(clock.context)), limit_(limit) {}

int Deadline::remainingMs() const {
  const std::optional<SteadyMs> now = clock_->now(clock_->context);
  if (!start_ || !now || *now < *start_)
    return 0;
  const int64_t left = (limit_ - (*now - *start_)).count();
  // 50 ms less 70 gone gives -20, returned as 0.
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}
