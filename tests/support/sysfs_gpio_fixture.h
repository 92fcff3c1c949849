#pragma once

// A sysfs GPIO tree of our own in a scratch directory, for one test to hand
// to the GPIO code.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/transport/sysfs_gpio_tree.h"
#include "support/temp_dir.h"
#include "sysio/system_roots.h"

namespace testing_support {

class SysfsGpioTest : public ::testing::Test {
 protected:
  explicit SysfsGpioTest(uint32_t line) : line_(line) {}

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.path();
    tree_ = std::make_unique<sim::SysfsGpioTree>(root_, line_, sim::ValueFile::Regular);
  }

  // The tree's root, as the GPIO code takes it.
  const char* base() const { return root_.c_str(); }
  SystemRoots roots() const { return {.gpio = base()}; }

  uint32_t line_;
  TempDir dir_{"uartflash-gpio"};
  std::string root_;
  std::unique_ptr<sim::SysfsGpioTree> tree_;
};

}  // namespace testing_support
