/*
 * Exercises a reset line from being taken to being given back, and the messages printed when it
 * cannot be taken. The sysfs tests run against a GPIO tree from the fixture: they put its control
 * files in place, build a line on its roots, then read back what was written there. The failure
 * tests build the line under captured output and compare the whole text, so an extra message fails
 * them as surely as a missing one.
 */
#include "gpio/reset_line.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/transport/sysfs_gpio_tree.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/emulated_ioctl.h"
#include "support/sysfs_gpio_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLine = 22;
const ResetLineChoice kSysfs22{ResetLineKind::Sysfs, kLine, {}};

using testing_support::readText;

class ResetLineTest : public testing_support::SysfsGpioTest {
 protected:
  Console console_;
  ResetLineTest() : SysfsGpioTest(kLine) {}
};

TEST_F(ResetLineTest, SysfsLineStartsHighTakesLevelsAndIsGivenBackOnRelease) {
  ASSERT_TRUE(tree_->addExport()) << tree_->lastError();
  ASSERT_TRUE(tree_->addUnexport()) << tree_->lastError();
  testing_support::CapturedOutput output;
  {
    ResetLine line(console_, kSysfs22, roots());
    ASSERT_TRUE(line.isOpen());
    EXPECT_EQ(readText(tree_->linePath("/direction")), "high");
    EXPECT_TRUE(line.setLevel(true));
    EXPECT_TRUE(line.setLevel(false));
    // The file shows both writes in order: true gave 1, then false gave 0.
    EXPECT_EQ(readText(tree_->linePath("/value")), "10");
    EXPECT_EQ(tree_->unexportWrites(), "");

    line.release();
    EXPECT_FALSE(line.isOpen());
    EXPECT_EQ(tree_->unexportWrites(), "22");
    EXPECT_FALSE(line.setLevel(true));
    // Still the two earlier writes, so the refused call after release wrote nothing.
    EXPECT_EQ(readText(tree_->linePath("/value")), "10");
  }
  // Released once: destruction did not unexport a second time.
  EXPECT_EQ(tree_->unexportWrites(), "22");
  EXPECT_EQ(output.err(), "");
}

struct ExportFailure {
  const char* name;
  // Gets a path at which nothing exists and sets up the obstacle there.
  std::function<void(const std::string& exportPath)> prepare;
  bool unprivileged;  // run as a user whom file permissions stop
  const char* reasonAndHint;
};

// Another line, or another way to name it, helps only where the kernel
// refused the number; a permission problem says so instead.
TEST_F(ResetLineTest, FailedExportNamesTheReasonAndTheWayOut) {
  const std::vector<ExportFailure> cases = {
      {"no export file", [](const std::string&) {}, false,
       "No such file or directory; choose the reset line with --reset-gpio N or --reset-line "
       "LINE (see --help)."},
      {"export is a directory",
       [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, false,
       "Is a directory."},
      {"export not writable", [](const std::string& path) { testing_support::writeText(path, ""); },
       true,
       "Permission denied; this user may not export GPIO lines: run as root or as a member of "
       "the group that owns the file (see Permissions in the manual)."},
  };
  // The child may run as another user, who must be able to search this directory. Otherwise
  // permission would already be denied here, and the case of the unwritable file would pass
  // without testing that file.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::string notRun;
  for (const ExportFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exportPath = tree_->path("export");
    // The cases share one path: a file or directory left by the one before would make mkdir fail
    // or hide the missing-file case.
    std::filesystem::remove_all(exportPath);
    // An ASSERT that fails inside the lambda leaves only the lambda, so the rest of this case
    // still runs.
    c.prepare(exportPath);
    testing_support::CapturedOutput output;
    // Privileges are dropped in a child, so the test process keeps its own for the next case.
    // Status 0 means that the line stayed closed and also refused a level.
    const int status = testing_support::exitStatusInChild(c.unprivileged, [this] {
      ResetLine line(console_, kSysfs22, roots());
      return line.isOpen() || line.setLevel(true) ? 1 : 0;
    });
    output.finish();
    if (status == testing_support::kChildCannotRun) {
      notRun += notRun.empty() ? c.name : std::string(", ") + c.name;
      continue;
    }
    EXPECT_EQ(status, 0) << "the line was taken";
    // One message for the one refusal.
    EXPECT_EQ(output.out(), testing_support::wipe());
    EXPECT_EQ(output.err(), testing_support::programMessage("GPIO: unable to export GPIO 22. " +
                                                            exportPath + ": " + c.reasonAndHint));
  }
  // GTEST_SKIP returns from the test, so it waits until the cases that can run have been checked.
  if (!notRun.empty())
    GTEST_SKIP() << "could not drop root to uid 65534 for: " << notRun;
}

struct ChipFailure {
  const char* chipPath;
  std::string message;
  bool needsKernel;  // the kernel's answer to the chip's ioctl
};

// What needs no GPIO chip of the kernel: the chip device itself is wrong.
TEST_F(ResetLineTest, CharDeviceLineThatCannotBeTakenSaysWhy) {
  const std::vector<ChipFailure> cases = {
      {"/nonexistent/gpiochip0",
       "GPIO: cannot open GPIO chip /nonexistent/gpiochip0: No such file or directory.", false},
      {"/dev/null", "GPIO: /dev/null is not a GPIO chip: Inappropriate ioctl for device.", true},
  };
  for (const ChipFailure& c : cases) {
    SCOPED_TRACE(c.chipPath);
    // The skip ends the whole test, not just this case; the case that needs the kernel therefore
    // stands last in the table.
    if (c.needsKernel && testing_support::gpioIoctlsAreEmulated())
      GTEST_SKIP() << testing_support::kEmulatedIoctl;
    testing_support::CapturedOutput output;
    {
      ResetLine line(console_, {ResetLineKind::CharDevice, 0, {c.chipPath, 3, ""}}, roots());
      EXPECT_FALSE(line.isOpen());
      EXPECT_FALSE(line.setLevel(true));
    }
    EXPECT_EQ(output.out(), testing_support::wipe());
    EXPECT_EQ(output.err(), testing_support::programMessage(c.message));
  }
  // Nothing of sysfs is touched for a character-device line.
  EXPECT_EQ(tree_->exportWrites(), "");
}

TEST(ResetLine, EmptyLineTakesNoLevel) {
  // Built without console, choice or roots, it must answer false, not fail.
  ResetLine line;
  EXPECT_FALSE(line.isOpen());
  EXPECT_FALSE(line.setLevel(false));
}

}  // namespace
