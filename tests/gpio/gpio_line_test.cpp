#include "gpio/gpio_line.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/transport/sysfs_gpio_tree.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/descriptor_reads.h"
#include "support/sysfs_gpio_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLine = 22;

using testing_support::isOpen;
using testing_support::readText;
using testing_support::writeText;

// Old modification time, so that any later write shows.
void ageFile(const std::string& path) {
  const timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool modified(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec != 0;
}

int accessMode(int fd) {
  return fcntl(fd, F_GETFL) & O_ACCMODE;
}

class GPIOLineTest : public testing_support::SysfsGpioTest {
 protected:
  Console console_;
  GPIOLineTest() : SysfsGpioTest(kLine) {}

  // The line as someone else exported it, with export and unexport in place,
  // standing at `level` as the kernel reports it.
  void exportedLine(std::string_view direction, std::string_view level = "0\n") {
    ASSERT_TRUE(tree_->addExport()) << tree_->lastError();
    ASSERT_TRUE(tree_->addUnexport()) << tree_->lastError();
    ASSERT_TRUE(tree_->addLine(direction)) << tree_->lastError();
    writeText(line("/value"), level);
    ageFile(line("/direction"));
    ageFile(line("/edge"));
  }

  std::string line(std::string_view suffix) const { return tree_->linePath(suffix); }
};

TEST_F(GPIOLineTest, ExportsALineNobodyHadAndGivesItBack) {
  ASSERT_TRUE(tree_->addExport()) << tree_->lastError();
  ASSERT_TRUE(tree_->addUnexport()) << tree_->lastError();
  testing_support::CapturedOutput output;
  int valueFd = -1;
  {
    GPIOLine gpio(console_, kLine, true, 1, base());
    EXPECT_EQ(tree_->exportWrites(), "22");
    EXPECT_TRUE(gpio.exported);
    EXPECT_TRUE(gpio.ready);
    EXPECT_EQ(readText(line("/direction")), "high");
    valueFd = gpio.valueFd.get();
    ASSERT_GE(valueFd, 0);
    EXPECT_EQ(accessMode(valueFd), O_RDWR);
    EXPECT_EQ(tree_->unexportWrites(), "");
  }
  EXPECT_FALSE(isOpen(valueFd));
  EXPECT_EQ(tree_->unexportWrites(), "22");
  EXPECT_EQ(tree_->exportWrites(), "22");
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

struct ExportedCase {
  const char* name;
  const char* direction;  // what the kernel shows before
  const char* level;      // ... in the value file
  bool output;
  int initialValue;
  const char* written;  // the word written to the direction file; nullptr: none
  int access;
  const char* restored;  // the word written back at destruction; nullptr: none
};

void PrintTo(const ExportedCase& c, std::ostream* os) {
  *os << c.name;
}

class GPIOLineExportedTest : public GPIOLineTest,
                             public ::testing::WithParamInterface<ExportedCase> {};

TEST_P(GPIOLineExportedTest, TakesOverWithoutExporting) {
  const ExportedCase& c = GetParam();
  exportedLine(c.direction, c.level);
  testing_support::CapturedOutput output;
  {
    GPIOLine gpio(console_, kLine, c.output, c.initialValue, base());
    EXPECT_TRUE(gpio.ready);
    EXPECT_FALSE(gpio.exported);
    ASSERT_TRUE(gpio.valueFd.isOpen());
    EXPECT_EQ(accessMode(gpio.valueFd.get()), c.access);
    if (c.written == nullptr) {
      EXPECT_FALSE(modified(line("/direction")));
    } else {
      EXPECT_TRUE(modified(line("/direction")));
      EXPECT_EQ(readText(line("/direction")), c.written);
    }
    EXPECT_TRUE(gpio.unexport());
    EXPECT_TRUE(gpio.ready);
  }
  // Put back as found: the direction, and for an output its level.
  if (c.restored == nullptr)
    EXPECT_FALSE(modified(line("/direction")));
  else
    EXPECT_EQ(readText(line("/direction")), c.restored);
  EXPECT_EQ(tree_->exportWrites(), "");
  EXPECT_EQ(tree_->unexportWrites(), "");
  EXPECT_EQ(output.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Directions, GPIOLineExportedTest,
    ::testing::Values(
        // The newline the kernel adds is trimmed before comparing.
        ExportedCase{"OutputWithoutLevel", "out\n", "1\n", true, 2, nullptr, O_RDWR, nullptr},
        ExportedCase{"Input", "in", "0\n", false, 0, nullptr, O_RDONLY, nullptr},
        // The kernel never reports a level, so one is always written.
        ExportedCase{"OutputHighOverOutputAt1", "out\n", "1\n", true, 1, "high", O_RDWR, "high"},
        ExportedCase{"OutputHighOverOutputAt0", "out\n", "0\n", true, 1, "high", O_RDWR, "low"},
        ExportedCase{"OutputLowOverInput", "in\n", "1\n", true, 0, "low", O_RDWR, "in"},
        ExportedCase{"OutputOverInput", "in\n", "0\n", true, 7, "out", O_RDWR, "in"},
        ExportedCase{"InputOverOutput", "out\n", "1", false, 1, "in", O_RDONLY, "high"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GPIOLineTest, MissingExportFileIsLeftToTheOwnerToReport) {
  testing_support::CapturedOutput output;
  {
    GPIOLine gpio(console_, kLine, true, 1, base());
    EXPECT_FALSE(gpio.exported);
    EXPECT_FALSE(gpio.ready);
    EXPECT_FALSE(gpio.valueFd.isOpen());
    EXPECT_EQ(gpio.exportError, ENOENT);
  }
  // The reset line says it once, with what to do about it.
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_FALSE(std::filesystem::exists(line("")));
}

TEST_F(GPIOLineTest, LineThatDoesNotAppearStaysExportedAndIsGivenBack) {
  // A plain export file takes the number but no line appears.
  writeText(tree_->path("export"), "");
  ASSERT_TRUE(tree_->addUnexport());
  testing_support::CapturedOutput output;
  {
    GPIOLine gpio(console_, kLine, true, 1, base());
    EXPECT_TRUE(gpio.exported);
    EXPECT_FALSE(gpio.ready);
    EXPECT_FALSE(gpio.valueFd.isOpen());
  }
  EXPECT_EQ(readText(tree_->path("export")), "22");
  EXPECT_EQ(tree_->unexportWrites(), "22");
  EXPECT_EQ(output.err(), testing_support::programMessage(line("/direction") + ": Does not exist"));
}

// A line found as an output whose level cannot be read could not be put
// back: it is not touched at all.
TEST_F(GPIOLineTest, FoundOutputWithoutALevelIsLeftAlone) {
  exportedLine("out\n", "x\n");
  testing_support::CapturedOutput output;
  {
    GPIOLine gpio(console_, kLine, true, 1, base());
    EXPECT_FALSE(gpio.ready);
    EXPECT_FALSE(gpio.valueFd.isOpen());
  }
  EXPECT_FALSE(modified(line("/direction")));
  EXPECT_EQ(output.err(),
            testing_support::programMessage(line("/value") + ": not a level (0 or 1)"));
}

struct ValueFailure {
  const char* name;
  const char* found;  // direction of the line as someone else exported it
  std::function<void(const std::string& value)> spoil;
  bool unprivileged;
  const char* message;
  const char* directionAfter;  // what the run leaves: never "high" by its doing
};

void PrintTo(const ValueFailure& c, std::ostream* os) {
  *os << c.name;
}

class GPIOLineValueFailureTest : public GPIOLineTest,
                                 public ::testing::WithParamInterface<ValueFailure> {};

// "high" drives the line to 1 before the value file is even opened: when the
// value file then fails, the line must not stay there, and the reason shows.
TEST_P(GPIOLineValueFailureTest, LeavesTheLineOutOfResetAndSaysWhy) {
  const ValueFailure& c = GetParam();
  exportedLine(c.found);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(line("/direction").c_str(), 0666), 0);
  c.spoil(line("/value"));

  testing_support::CapturedOutput output;
  const int status = testing_support::exitStatusInChild(c.unprivileged, [this] {
    bool levelWritten = false;
    {
      GPIOLine gpio(console_, kLine, true, 1, base());
      // The restart's first level.
      levelWritten = gpio.valueFd.isOpen() && gpio.writeValue(true);
    }
    return levelWritten ? 3 : 0;
  });
  output.finish();
  if (status == testing_support::kChildCannotRun)
    GTEST_SKIP() << "cannot drop root to uid 65534";
  EXPECT_EQ(status, 0) << "a level was written";
  EXPECT_EQ(output.err(), testing_support::programMessage(line("/value") + c.message));
  EXPECT_EQ(readText(line("/direction")), c.directionAfter);
  EXPECT_EQ(tree_->unexportWrites(), "");
}

const auto kWritesFail = [](const std::string& value) {
  unlink(value.c_str());
  ASSERT_EQ(symlink("/dev/full", value.c_str()), 0);
};

INSTANTIATE_TEST_SUITE_P(
    Files, GPIOLineValueFailureTest,
    ::testing::Values(
        // udev's window on Raspberry Pi OS: the value file still root's, mode 600.
        ValueFailure{"ValueNotOpenable", "in\n",
                     [](const std::string& p) { chmod(p.c_str(), 0600); }, true,
                     ": Permission denied", "in"},
        ValueFailure{"ValueWritesFail", "in\n", kWritesFail, false, ": No space left on device",
                     "in"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GPIOLineTest, FailedUnexportIsReportedAndKeepsTheLineExported) {
  ASSERT_TRUE(tree_->addExport()) << tree_->lastError();
  testing_support::CapturedOutput output;
  {
    GPIOLine gpio(console_, kLine, true, 1, base());
    ASSERT_TRUE(gpio.exported);
    EXPECT_FALSE(gpio.unexport());
    EXPECT_TRUE(gpio.exported);
    EXPECT_TRUE(gpio.ready);
  }
  const std::string message = testing_support::programMessage("GPIO: unable to unexport GPIO 22.");
  // Once from the explicit call, once from the destructor.
  EXPECT_EQ(output.err(), message + message);
}

struct DirectionFailure {
  const char* name;
  std::function<void(const std::string& direction)> spoil;
  bool unprivileged;  // run as a user whom file permissions stop
  const char* message;
  bool readOnly = false;  // the tree mounted read-only, as /sys in some containers
};

// In a mount namespace of the child's own: the tree at `root` becomes
// read-only. False where the system refuses that.
bool mountReadOnly(const std::string& root) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void PrintTo(const DirectionFailure& c, std::ostream* os) {
  *os << c.name;
}

class GPIOLineDirectionFailureTest : public GPIOLineTest,
                                     public ::testing::WithParamInterface<DirectionFailure> {};

// Runs in a child, so that it can give up root where the case needs it.
TEST_P(GPIOLineDirectionFailureTest, IsReportedWithThePath) {
  const DirectionFailure& c = GetParam();
  ASSERT_TRUE(tree_->addLine("out\n")) << tree_->lastError();
  writeText(line("/value"), "0\n");
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  c.spoil(line("/direction"));

  testing_support::CapturedOutput output;
  const int status = testing_support::exitStatusInChild(c.unprivileged, [&] {
    if (c.readOnly && !mountReadOnly(root_))
      return testing_support::kChildCannotRun;
    GPIOLine gpio(console_, kLine, true, 1, base());
    return (gpio.ready ? 1 : 0) | (gpio.valueFd.isOpen() ? 2 : 0);
  });
  output.finish();
  if (status == testing_support::kChildCannotRun)
    GTEST_SKIP() << "cannot drop root to uid 65534, or mount the tree read-only";
  EXPECT_EQ(status, 0) << "1: ready, 2: value file open";
  EXPECT_EQ(output.err(), testing_support::programMessage(line("/direction") + c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Files, GPIOLineDirectionFailureTest,
    ::testing::Values(DirectionFailure{"ReadOnlyFile",
                                       [](const std::string& p) { chmod(p.c_str(), 0444); }, true,
                                       ": Permission denied"},
                      // Writes fail with ENOSPC even for root; reads give NUL bytes.
                      DirectionFailure{"WriteFailsWithNoSpace",
                                       [](const std::string& p) {
                                         unlink(p.c_str());
                                         ASSERT_EQ(symlink("/dev/full", p.c_str()), 0);
                                       },
                                       false, ": Write failed"},
                      // No code of our own for EROFS: the system's text.
                      DirectionFailure{"ReadOnlySysfs", [](const std::string&) {}, false,
                                       ": Read-only file system", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GPIOLineTest, WriteValueWritesOneBytePerLevel) {
  exportedLine("out\n", "0");
  GPIOLine gpio(console_, kLine, true, 2, base());
  ASSERT_TRUE(gpio.valueFd.isOpen());
  EXPECT_TRUE(gpio.writeValue(true));
  EXPECT_EQ(readText(line("/value")), "1");
  EXPECT_TRUE(gpio.writeValue(false));
  EXPECT_EQ(readText(line("/value")), "10");
}

struct ReadCase {
  const char* content;
  bool ok;
  bool level;
};

TEST_F(GPIOLineTest, ReadValueRewindsAndAcceptsOnlyDigits) {
  exportedLine("in\n");
  GPIOLine gpio(console_, kLine, false, 0, base());
  ASSERT_TRUE(gpio.valueFd.isOpen());
  const std::vector<ReadCase> cases = {
      {"1\n", true, true},   {"0\n", true, false}, {"1", true, true},
      {"x\n", false, false}, {"", false, false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    writeText(line("/value"), c.content);
    bool level = !c.level;
    EXPECT_EQ(gpio.readValue(level), c.ok);
    if (c.ok) {
      EXPECT_EQ(level, c.level);
      // Reading again gives the same: the file is read from its start each time.
      EXPECT_TRUE(gpio.readValue(level));
      EXPECT_EQ(level, c.level);
    }
  }
}

TEST_F(GPIOLineTest, SetEdgeWritesKnownNamesOnly) {
  exportedLine("in\n");
  GPIOLine gpio(console_, kLine, false, 0, base());
  ASSERT_TRUE(gpio.ready);
  EXPECT_FALSE(gpio.setEdge(static_cast<GPIOEdge>(4)));
  EXPECT_FALSE(modified(line("/edge")));
  EXPECT_EQ(edgeName(static_cast<GPIOEdge>(4)), nullptr);

  const std::pair<GPIOEdge, const char*> names[] = {{GPIOEdge::None, "none"},
                                                    {GPIOEdge::Rising, "rising"},
                                                    {GPIOEdge::Falling, "falling"},
                                                    {GPIOEdge::Both, "both"}};
  for (const auto& [edge, name] : names) {
    writeText(line("/edge"), "");
    EXPECT_TRUE(gpio.setEdge(edge));
    EXPECT_EQ(readText(line("/edge")), name);
  }
}

TEST_F(GPIOLineTest, WaitForEdgeTimesOutWithoutAnEdge) {
  exportedLine("in\n");
  GPIOLine gpio(console_, kLine, false, 0, base());
  ASSERT_TRUE(gpio.valueFd.isOpen());
  EXPECT_EQ(gpio.waitForEdge(0), IOStatus::TimedOut);
}

TEST_F(GPIOLineTest, EmptyLineTouchesNoFile) {
  ASSERT_TRUE(tree_->addExport()) << tree_->lastError();
  ASSERT_TRUE(tree_->addUnexport()) << tree_->lastError();
  testing_support::CapturedOutput output;
  {
    GPIOLine gpio;
    EXPECT_EQ(gpio.number, 0u);
    EXPECT_FALSE(gpio.valueFd.isOpen());
    EXPECT_FALSE(gpio.writeValue(true));
    bool level = false;
    EXPECT_FALSE(gpio.readValue(level));
    EXPECT_FALSE(gpio.setEdge(GPIOEdge::None));
    EXPECT_EQ(gpio.waitForEdge(0), IOStatus::PollFailed);
    EXPECT_TRUE(gpio.unexport());
  }
  EXPECT_EQ(tree_->exportWrites(), "");
  EXPECT_EQ(tree_->unexportWrites(), "");
  EXPECT_FALSE(std::filesystem::exists(tree_->path("gpio0")));
  EXPECT_EQ(output.err(), "");
}

}  // namespace
