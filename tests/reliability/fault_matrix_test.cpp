// A few representative cells of the fault matrix, and a few runs cancelled
// by a signal, each a run of the real tool in the sandbox. The whole matrix
// and the seeded series of signal runs are scripts/fault-matrix.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "reliability/fault_matrix.h"
#include "reliability/signal_runs.h"
#include "reliability/test_firmware.h"

namespace reliability {
namespace {

class Firmware : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>(kScratchPrefix);
    firmware_ = writeTestFirmware(dir_->path());
  }
  void TearDown() override { dir_.reset(); }
  static const TestFirmware& get() { return firmware_; }

 private:
  std::unique_ptr<testing_support::TempDir> dir_;
  static TestFirmware firmware_;
};

TestFirmware Firmware::firmware_;
const auto* const kFirmware = ::testing::AddGlobalTestEnvironment(new Firmware);

class FaultMatrixCell : public ::testing::TestWithParam<FaultCell> {};

}  // namespace

// CTest lists the cell by name, not by its bytes.
void PrintTo(const FaultCell& cell, std::ostream* os) {
  *os << cell.command << " " << cell.fault << " " << modeName(cell.mode)
      << (cell.base ? " over a base" : "");
}

namespace {

TEST_P(FaultMatrixCell, RecoversOrGivesUpAsItMust) {
  const FaultCell& cell = GetParam();
  const CellResult result = runCell(cell, Firmware::get());
  if (result.exitStatus == kNoNamespaceStatus)
    GTEST_SKIP() << "the sandbox needs a mount namespace";
  EXPECT_NE(result.outcome, Outcome::Wrong) << tableHeader() << tableRow(cell, result);
}

// Once: a glitch at one frame, which a sector retry or a whole-flash retry
// gets over. Always: a chip that keeps answering wrongly from that frame on.
INSTANTIATE_TEST_SUITE_P(Representative, FaultMatrixCell,
                         ::testing::Values(FaultCell{"erase", "noanswer", FaultMode::Once},
                                           FaultCell{"continue", "corrupt", FaultMode::Once},
                                           FaultCell{"state", "stuckbusy", FaultMode::Once},
                                           FaultCell{"flash", "late", FaultMode::Once},
                                           FaultCell{"crc", "extra", FaultMode::Once},
                                           FaultCell{"flash", "hangup", FaultMode::Once},
                                           FaultCell{"enable", "noanswer", FaultMode::Always},
                                           FaultCell{"sram", "short", FaultMode::Always},
                                           FaultCell{"crc", "corrupt", FaultMode::Always},
                                           // Over a base: the retry after a failed pass
                                           // writes every sector.
                                           FaultCell{"erase", "noanswer", FaultMode::Once, true},
                                           FaultCell{"crc", "extra", FaultMode::Once, true},
                                           FaultCell{"flash", "corrupt", FaultMode::Once, true}),
                         [](const ::testing::TestParamInfo<FaultCell>& info) {
                           return info.param.command + "_" + info.param.fault + "_" +
                                  modeName(info.param.mode) + (info.param.base ? "_base" : "");
                         });

class SignalAtRandomMoment : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SignalAtRandomMoment, EndsAsTheSignalAsksAndGivesEverythingBack) {
  // The seed picks the scene, the signal and its moment.
  SignalScene scene = signalScenes()[GetParam() % signalScenes().size()];
  const int status = measureScene(Firmware::get(), scene);
  if (status == kNoNamespaceStatus)
    GTEST_SKIP() << "the sandbox needs a mount namespace";
  ASSERT_EQ(status, 0) << "the run with '" << scene.fault << "' and no signal";
  const SignalCase c = seededSignalCases(GetParam(), 1, {scene})[0];
  const SignalResult result = runSignalCase(c, Firmware::get());
  if (result.beforeStart)
    GTEST_SKIP() << signalCaseName(c) << ": " << result.why;
  EXPECT_TRUE(result.ok) << signalCaseName(c) << ": " << result.why << " (last status '"
                         << result.lastStatus << "')";
}

// Seeds 4, 13, 22 and 31 pick the four scenes in turn.
INSTANTIATE_TEST_SUITE_P(FixedSeeds, SignalAtRandomMoment, ::testing::Values(4u, 13u, 22u, 31u));

}  // namespace
}  // namespace reliability
