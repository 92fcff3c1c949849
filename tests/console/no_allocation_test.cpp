// Status-line draws run every few milliseconds during a countdown and must not
// allocate. This program counts every global operator new.

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "console/progress_renderer.h"
#include "console/status_line.h"
#include "support/capture.h"

namespace {
std::atomic<size_t> allocations{0};
}

void* operator new(size_t size) {
  ++allocations;
  if (void* p = malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
// GCC takes the free() in a replaced operator delete for a mismatch with new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}
#pragma GCC diagnostic pop

namespace {

TEST(StatusLineDraws, DoNotAllocate) {
  const std::string longText(700, 'l');  // cut by the setters, still no allocation
  const std::string_view longView = longText;
  testing_support::CapturedOutput output;
  Console console;

  const size_t before = allocations.load();
  setSector(console, 5, "Erasing");
  setStage(console, "Restarting chip");
  setDetail(console, "(Waiting for FMS)");
  setAddressDetail(console, 0x2A00, "SRAM");
  setStage(console, longView);
  setDetail(console, longView);
  setAddress(console, 0x2B00);
  redrawStatus(console);
  printStatus(console, "Retrying in: 2.0s");
  const size_t after = allocations.load();

  EXPECT_EQ(after, before);
  EXPECT_FALSE(output.out().empty());

  // The counter does see allocations.
  const auto probe = std::make_unique<int>(1);
  EXPECT_GT(allocations.load(), after);
}

}  // namespace
