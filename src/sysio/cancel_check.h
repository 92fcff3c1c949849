#pragma once

// How a cancellation reaches whatever runs long: it asks this at its own
// points and stops in order when it says so. The tool's reads the flag that
// its signal handlers set (app/cancel.h); a test's reads a flag of its own.
// An empty one never cancels.
struct CancelCheck {
  bool (*requested)(const void* context) = nullptr;
  const void* context = nullptr;

  bool operator()() const { return requested != nullptr && requested(context); }
};
