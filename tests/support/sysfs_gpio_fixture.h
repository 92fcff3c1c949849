#pragma once

// A sysfs GPIO tree of our own in a scratch directory, with the GPIO code
// pointed at it for the duration of one test.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gpio/gpio_line.h"
#include "sim/sysfs_gpio_tree.h"
#include "support/temp_dir.h"

namespace testing_support {

class SysfsGpioTest : public ::testing::Test {
 protected:
  explicit SysfsGpioTest(uint32_t line) : line_(line) {}

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.path();
    savedBase_ = gpioSysfsBase;
    gpioSysfsBase = root_.c_str();
    tree_ = std::make_unique<sim::SysfsGpioTree>(root_, line_, sim::ValueFile::Regular);
  }
  void TearDown() override {
    tree_.reset();
    gpioSysfsBase = savedBase_;
  }

  uint32_t line_;
  TempDir dir_{"uartflash-gpio"};
  std::string root_;
  const char* savedBase_ = nullptr;
  std::unique_ptr<sim::SysfsGpioTree> tree_;
};

}  // namespace testing_support
