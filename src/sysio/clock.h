#pragma once

#include <chrono>
#include <optional>

// A reading of steady_clock (CLOCK_MONOTONIC) to the millisecond, rounded down.
using SteadyMs = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;

// What every wait measures and sleeps on: the monotonic clock for the tool,
// a clock of their own for tests, whose pauses then take no real time.
struct Clock {
  void* context = nullptr;
  // Empty when the clock cannot be read.
  std::optional<SteadyMs> (*now)(void* context) = nullptr;
  void (*sleep)(void* context, std::chrono::microseconds pause) = nullptr;
};

// CLOCK_MONOTONIC through clock_gettime(2), and usleep(3).
const Clock& systemClock();

// Read through clock_gettime(2): steady_clock::now() cannot tell that the
// clock could not be read, and every wait has to. Empty then.
std::optional<SteadyMs> readSteadyClock();
