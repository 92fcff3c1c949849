#pragma once

// A clock that moves only when a wait sleeps on it: a countdown of seconds
// takes none, and what it slept adds up to exactly what it waited.

#include <chrono>
#include <cstdint>
#include <optional>

#include "sysio/clock.h"

namespace testing_support {

struct StepClock {
  // Well away from zero, like a real clock.
  int64_t nowUs = 1000000000;
  int64_t sleptUs = 0;
  int sleeps = 0;
  // Called after each sleep, with the time slept so far: a test's moment to
  // act in the middle of a wait.
  void (*onSleep)(StepClock& self) = nullptr;
  void* user = nullptr;

  Clock clock() {
    return Clock{
        this,
        [](void* c) -> std::optional<SteadyMs> {
          return SteadyMs(std::chrono::milliseconds(static_cast<StepClock*>(c)->nowUs / 1000));
        },
        [](void* c, std::chrono::microseconds pause) {
          StepClock& self = *static_cast<StepClock*>(c);
          self.nowUs += pause.count();
          self.sleptUs += pause.count();
          ++self.sleeps;
          if (self.onSleep != nullptr)
            self.onSleep(self);
        }};
  }
};

}  // namespace testing_support
