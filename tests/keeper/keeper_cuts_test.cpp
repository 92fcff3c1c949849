// The keeper's commands cut at every step, against the sandbox's chip: each
// command is killed (SIGKILL, by strace's fault injection) before each system
// call of its own that changes a file or starts a process, and the tool is
// killed with it at sampled frames, as a power loss would. After each cut the
// boot's recovery runs, then status: it names only a firmware the chip holds,
// the recovery puts the way back on the chip, and nothing is left behind.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/keeper_sandbox.h"

namespace keeper_sandbox {
namespace {

using KeeperCuts = KeeperSandboxTest;

TEST_F(KeeperCuts, InstallCutAtEveryStepIsRecoveredToTheCommittedFirmware) {
  commitA();
  saveStart();
  const std::vector<std::string> install = {"install", "fw-b", w_ + "/fw-b.hex"};
  EXPECT_GT(cutEverywhere(install, {"recover"}, {"fw-a"}), 5);
  powerCutAt(install, {"erase:1", "erase:40", "crc:1"}, {"fw-a"});
}

TEST_F(KeeperCuts, CommitCutAtEveryStepEndsCommittedWhenRunAgain) {
  commitA();
  const SandboxRun r = session({"run", "install", "fw-b", w_ + "/fw-b.hex"});
  ASSERT_EQ(r.status, 0) << r.err << r.summary;
  saveStart();
  // Run again, the commit ends as one whole run: fw-b committed.
  EXPECT_GT(cutEverywhere({"commit"}, {"commit", "recover"}, {"fw-b"}), 5);
  // The recovery alone after a cut: fw-b if the commit stood, else fw-a back.
  restoreStart();
  const SandboxRun cut = session({"cut", "rename", "1", "commit"});
  EXPECT_EQ(cut.status, 128 + SIGKILL) << cut.err << cut.summary;
  then({"recover"});
  expectRecovered("commit killed at its first rename, then recover", {"fw-a", "fw-b"});
}

TEST_F(KeeperCuts, RollbackAndRecoverCutAtEveryStepEndOnTheCommittedFirmware) {
  commitA();
  // An install whose chip fails its CRC check: the mark stays, the chip unknown.
  const SandboxRun failed =
      session({"run", "install", "fw-b", w_ + "/fw-b.hex"}, {"--crc-failures", "3"});
  ASSERT_EQ(failed.status, 1) << failed.err << failed.summary;
  then({});
  ASSERT_EQ(status()["chip"], "unknown");
  saveStart();
  EXPECT_GT(cutEverywhere({"rollback"}, {"recover"}, {"fw-a"}), 5);
  EXPECT_GT(cutEverywhere({"recover"}, {"recover"}, {"fw-a"}), 5);
  powerCutAt({"rollback"}, {"erase:20"}, {"fw-a"});
}

}  // namespace
}  // namespace keeper_sandbox
