#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sysio/clock.h"

// A time limit that starts when the object is made: what is left of it is
// written out here once for every wait. Start and end are read alike, to the
// millisecond, so a limit of N ms lasts N ticks of the millisecond clock.
class Deadline {
 public:
  // No default clock: every wait names the clock it runs on, so that none
  // runs on the real one unseen in a run on a simulated clock.
  Deadline(std::chrono::milliseconds limit, const Clock& clock);

  // False when the clock could not be read at the start: nothing can be
  // measured against it.
  bool started() const { return start_.has_value(); }
  // Reads the clock once. Never negative: 0 once the limit is spent, and
  // also when the clock cannot be read or went back, since a limit that
  // cannot be measured must not let a wait run on for ever.
  int remainingMs() const;
  bool expired() const { return remainingMs() == 0; }

 private:
  const Clock* clock_;
  std::optional<SteadyMs> start_;
  std::chrono::milliseconds limit_;
};
