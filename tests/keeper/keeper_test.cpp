// The keeper's commands in process, with the tool, the maker's commands and
// the tty's holders behind its seam: a fake chip that each scripted tool run
// changes as a real flash would. After every step, what status says must be
// what the fake chip holds, and never a firmware it does not hold.

#include "keeper/keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "console/progress_renderer.h"
#include "image/hex_reader.h"
#include "image/image_summary.h"
#include "support/temp_dir.h"

namespace {

using testing_support::readText;
using testing_support::TempDir;

// Three small HEX files (one data record each, checksums by hand).
constexpr const char* kFirmwareA = ":0400000001020304F2\n:00000001FF\n";
// The last byte makes each record sum to zero modulo 256: 04+05+06+07+08 is 0x1E, so the checksum
// here is 0x100 - 0x1E = 0xE2. A changed data byte needs a new one, or the reader refuses the
// file.
constexpr const char* kFirmwareB = ":0400000005060708E2\n:00000001FF\n";
constexpr const char* kFactory = ":04000000090A0B0CD2\n:00000001FF\n";

// How a scripted run of the tool ends.
enum class Run {
  Passes,
  CrcFails,  // three passes, each CRC check failed
  Refused,   // refused before the reset line was driven: the tty is held
  NoAnswer,  // the chip never answered its enable
  Killed,    // killed mid-flash: no result, the chip half-written
};

// The image checksum the tool would report, from the image library.
std::string checksumOf(const std::string& hexFile) {
  // A console without progress output, as this runs many times inside each test.
  Console quiet = consoleFor(ProgressStyle::None);
  const FirmwareImage image = readHexFile(quiet, hexFile.c_str());
  char text[16];
  // Checksums are compared as text in these tests, so the form has to match what status prints: 0x
  // and eight upper-case digits.
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(summarizeImage(image, {}).checksum));
  return text;
}

// Everything outside the keeper that a test can script or look at. The fakes get it back through
// the context pointer, so one object carries the script in and the chip's state and the order of
// events out.
struct World {
  std::deque<Run> runs;             // one per tool run; a run not scripted passes
  std::string chip;                 // the checksum of what the chip holds, or "part of ..."
  std::vector<std::string> events;  // "before", "after", "tool FILE"
  int afterFailures = 0;            // the after command fails this many more times
  // Stays in force until a test resets it, unlike afterFailures, which counts itself down.
  bool beforeFails = false;
};

// The value after the first occurrence of the option. An option that comes last has no value and
// gives "", as does a missing one; writing the bound as i + 1 also keeps an empty list from
// wrapping around.
std::string argAfter(const std::vector<std::string>& args, const std::string& option) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option)
      return args[i + 1];
  return "";
}

// Plays one run of the tool: takes the next scripted ending, changes the chip as that ending
// would, and leaves the result file for the keeper to read. The keeper's reasons in these tests
// come from that file and from the returned exit.
ChildExit fakeTool(void* context, const std::vector<std::string>& args) {
  World& world = *static_cast<World*>(context);
  // The HEX file is expected as the last argument but one; a change in the order of the keeper's
  // tool arguments has to be followed here.
  const std::string hex = args[args.size() - 2];
  const std::string result = argAfter(args, "--result");
  // Recorded before the ending is chosen, so refused and killed runs show up in the events too.
  world.events.push_back("tool " + hex);
  Run run = Run::Passes;
  if (!world.runs.empty()) {
    run = world.runs.front();
    world.runs.pop_front();
  }
  // Computed from the file actually handed over, not from a firmware's name: if the keeper flashed
  // the wrong copy, the chip would hold another checksum and the checks in status() would fail.
  const std::string checksum = checksumOf(hex);
  // These start as the values of a passing run; each case below changes only what differs.
  std::string outcome = "flashed";
  std::string changed = "true";
  std::string answered = "true";
  int crcFailures = 0;
  switch (run) {
    case Run::Passes:
      world.chip = checksum;
      break;
    case Run::CrcFails:
      // With this prefix the text equals no checksum, so a status that still names a firmware
      // fails its comparison.
      world.chip = "part of " + checksum;
      outcome = "failed";
      crcFailures = 3;
      break;
    case Run::Refused:
      // The chip keeps what it held. This differs from NoAnswer only in the outcome word, yet the
      // keeper has to end the two differently: a refusal leaves its records as they were, no
      // answer makes the chip unknown.
      outcome = "refused";
      changed = "false";
      answered = "false";
      break;
    case Run::NoAnswer:
      outcome = "failed";
      changed = "false";
      answered = "false";
      break;
    case Run::Killed:
      world.chip = "part of " + checksum;
      // Returns before the result file is written, so the keeper has only the signal to go by and
      // must assume a half-written chip.
      return {.started = true, .exited = false, .status = -1, .signal = SIGKILL, .lastError = ""};
  }
  // One line of JSON, since the keeper copies the result to its log as one line. The nested
  // retries object stands between the plain keys, so reading the later ones means getting past it.
  testing_support::writeText(
      result, "{\"outcome\":\"" + outcome + "\",\"flash_may_have_changed\":" + changed +
                  ",\"hex_file\":\"" + hex + "\",\"image_checksum\":\"" + checksum +
                  "\",\"retries\":{\"pass\":2},\"chip_answered\":" + answered +
                  ",\"crc_checks_failed\":" + std::to_string(crcFailures) + "}\n");
  // Every ending but a pass exits with 1 and the same last error, so the keeper can tell a failed
  // check, a refusal and a silent chip apart only by the result file.
  const bool passed = run == Run::Passes;
  return {.started = true,
          .exited = true,
          .status = passed ? 0 : 1,
          .signal = 0,
          .lastError = passed ? "" : "Failed"};
}

// Stands in for the shell commands of the settings. The command's text is itself the event, which
// is why writeSettings() names them plainly "before" and "after".
ChildExit fakeCommand(void* context, const std::string& command) {
  World& world = *static_cast<World*>(context);
  world.events.push_back(command);
  bool fails = false;
  if (command == "before")
    fails = world.beforeFails;
  if (command == "after" && world.afterFailures > 0) {
    // Used up only when the after command runs, so a count of 2 fails it in two successive flashes
    // and lets the third succeed.
    --world.afterFailures;
    fails = true;
  }
  return {.started = true, .exited = true, .status = fails ? 1 : 0, .signal = 0, .lastError = ""};
}

// A fixed holder, which the tests find again word for word in the reason of a refused run.
std::string fakeHolders(void* /*context*/, const std::string& /*tty*/) {
  return "1234 zwave-gw";
}

// No stop is ever asked of the keeper here, so its commands run to their own end.
bool notTerminated(void* /*context*/) {
  return false;
}

// Gives each test a fresh directory, chip and keeper. Most tests follow one pattern: script the
// endings in world_.runs, call a keeper command, then call status(), which checks the keeper's
// claim against the fake chip.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    a_ = dir_.write("a.hex", kFirmwareA);
    b_ = dir_.write("b.hex", kFirmwareB);
    factory_ = dir_.write("factory.hex", kFactory);
    // fw-c is a second name for the file of fw-a: it differs in name only, which is enough to see
    // whose mark is kept. The files must be written before their checksums can be taken.
    installing_ = {{"fw-a", checksumOf(a_)}, {"fw-b", checksumOf(b_)}, {"fw-c", checksumOf(a_)}};
    // The chip starts with the factory firmware, so a status of "factory" is true before the first
    // install.
    world_.chip = checksumOf(factory_);
    writeSettings("FACTORY_FIRMWARE=" + factory_ + "\n");
    log_ = open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    errors_ = open(dir_.file("errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The state directory is only named, not created; a test that puts files there before any
    // command has run must make it first. The context points at world_, so later changes to the
    // script are seen by the keeper.
    keeper_ = {.settingsFile = dir_.file("uartflash"),
               .stateDir = dir_.file("state"),
               .system = {.context = &world_,
                          .runTool = fakeTool,
                          .runCommand = fakeCommand,
                          .ttyHolders = fakeHolders,
                          .terminated = notTerminated},
               .logFd = log_,
               .errorFd = errors_};
  }
  void TearDown() override {
    close(log_);
    close(errors_);
  }

  void writeSettings(const std::string& more) {
    dir_.write("uartflash",
               "UARTFLASH_TTY=/dev/ttyS1\nUARTFLASH_RESET=22\nBEFORE_FLASH=before\n"
               "AFTER_FLASH=after\n" +
                   more);
  }

  // Splits the status text into its keys and, on each call, holds it against the fake chip. A test
  // that only wants one key therefore still gets the full check.
  std::map<std::string, std::string> status() {
    std::map<std::string, std::string> keys;
    const std::string text = statusText(keeper_);
    size_t at = 0;
    while (at < text.size()) {
      // Relies on each line, the last one too, ending in a newline: the next line starts one past
      // it.
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // Split at the first '=', so a value may hold further ones.
      keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      at = end + 1;
    }
    // Never a firmware the chip does not hold.
    if (keys.count("firmware") != 0) {
      EXPECT_EQ(keys["firmware_checksum"], world_.chip) << text;
    }
    // Together with the check above this ties "committed" to the chip: a firmware must be named,
    // and its checksum must be the one the chip holds.
    if (keys["chip"] == "committed") {
      EXPECT_EQ(keys.count("firmware"), 1U) << text;
    }
    if (keys["chip"] == "factory") {
      EXPECT_EQ(world_.chip, checksumOf(factory_)) << text;
    }
    // Passed the chip's check but not committed: the name may appear as the one being installed,
    // not yet as the firmware. A name absent from installing_ looks up as "" and fails the
    // comparison.
    if (keys["chip"] == "installed") {
      EXPECT_EQ(keys.count("firmware"), 0U) << text;
      EXPECT_EQ(world_.chip, installing_[keys["installing"]]) << text;
    }
    return keys;
  }

  // Goes through status(), so asking for the state alone also checks it against the chip.
  std::string chipState() { return status()["chip"]; }

  // Where an install keeps its own copy of the HEX file. The tool is given this copy, not the
  // caller's file.
  std::string incoming() const { return keeper_.stateDir + "/installing-new.hex"; }

  void expectOutcome(const CommandOutcome& outcome, int status, const std::string& reason) {
    EXPECT_EQ(outcome.status, status) << outcome.reason;
    EXPECT_EQ(outcome.reason, reason);
  }

  // Takes the chip from the factory firmware to a committed fw-a. Call it before scripting any
  // runs, since the install would use up the first one; the events are cleared so that a test sees
  // only its own.
  void installAndCommitA() {
    expectOutcome(installFirmware(keeper_, "fw-a", "1.0", a_), kKeeperDone, "");
    expectOutcome(commitInstall(keeper_), kKeeperDone, "");
    world_.events.clear();
  }

  // The checksum of each name installed, for what an installed chip holds.
  std::map<std::string, std::string> installing_;
  TempDir dir_{"keeper"};
  World world_;
  Keeper keeper_;
  std::string a_, b_, factory_;
  // Not open yet. TearDown also runs when SetUp stops at its first assertion, and closing -1
  // merely fails.
  int log_ = -1;
  int errors_ = -1;
};

TEST_F(KeeperTest, InstallThenCommitMakesItTheCommittedFirmware) {
  EXPECT_EQ(chipState(), "factory");
  expectOutcome(installFirmware(keeper_, "fw-a", "1.0", a_), kKeeperDone, "");
  // The tool flashes the copy that a commit keeps.
  EXPECT_EQ(world_.events, (std::vector<std::string>{"before", "tool " + incoming(), "after"}));
  auto keys = status();
  EXPECT_EQ(keys["chip"], "installed");
  EXPECT_EQ(keys["installing"], "fw-a");
  EXPECT_EQ(keys["install_version"], "1.0");
  // Nothing is committed yet, so the way back is still the factory file.
  EXPECT_EQ(keys["rollback"], "factory");
  // Installed again after a cut: the same end.
  expectOutcome(installFirmware(keeper_, "fw-a", "1.0", a_), kKeeperDone, "");
  EXPECT_EQ(chipState(), "installed");

  expectOutcome(commitInstall(keeper_), kKeeperDone, "");
  keys = status();
  EXPECT_EQ(keys["chip"], "committed");
  EXPECT_EQ(keys["firmware"], "fw-a");
  EXPECT_EQ(keys["firmware_version"], "1.0");
  EXPECT_EQ(keys["factory"], factory_);
  EXPECT_EQ(keys.count("installing"), 0U);
  // The kept file is the installed HEX file byte for byte, and the name is stored as one line.
  EXPECT_EQ(readText(keeper_.stateDir + "/firmware.hex"), kFirmwareA);
  EXPECT_EQ(readText(keeper_.stateDir + "/artifact_name"), "fw-a\n");
  // Nothing pending: done, and said so.
  expectOutcome(commitInstall(keeper_), kKeeperDone, "");
  EXPECT_NE(readText(dir_.file("log")).find("no install pending: nothing to commit"),
            std::string::npos);
  // With no install pending a rollback must leave the chip alone: flashing the factory file here
  // would make the next status disagree with the chip.
  expectOutcome(rollBack(keeper_, false), kKeeperDone, "");
  EXPECT_EQ(chipState(), "committed");
}

TEST_F(KeeperTest, FailedFlashLeavesTheMarkUntilARollbackPassed) {
  installAndCommitA();
  // The install takes the first ending, the two rollbacks the others. The refused commit in
  // between runs no tool and so uses none up.
  world_.runs = {Run::CrcFails, Run::Killed, Run::Passes};
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperFailed,
                "the chip's CRC check failed 3 times");
  auto keys = status();
  EXPECT_EQ(keys["chip"], "unknown");
  EXPECT_EQ(keys["installing"], "fw-b");
  // fw-a was committed before, so it is the way back and not the factory file, though that is set
  // as well.
  EXPECT_EQ(keys["rollback"], "committed");
  // The commit of a flash that did not pass is refused.
  expectOutcome(
      commitInstall(keeper_), kKeeperRefused,
      "the install of fw-b has not passed the chip's check: nothing committed (roll back)");
  // A rollback cut short keeps the mark; the next one puts fw-a back.
  expectOutcome(rollBack(keeper_, false), kKeeperFailed,
                "uartflash was killed by signal 9 and left no result: the chip may hold part of "
                "the flash");
  EXPECT_EQ(chipState(), "unknown");
  expectOutcome(rollBack(keeper_, true), kKeeperDone, "");
  keys = status();
  EXPECT_EQ(keys["chip"], "committed");
  EXPECT_EQ(keys["firmware"], "fw-a");
  // Three whole flashes: the install from the incoming copy, then both rollbacks from the
  // committed file. The after command runs each time, even when the tool failed or was killed.
  EXPECT_EQ(world_.events, (std::vector<std::string>{
                               "before", "tool " + incoming(), "after", "before",
                               "tool " + keeper_.stateDir + "/firmware.hex", "after", "before",
                               "tool " + keeper_.stateDir + "/firmware.hex", "after"}));
  // The result went to the log, one line each.
  EXPECT_NE(readText(dir_.file("log")).find("uartflash result: {\"outcome\":\"failed\""),
            std::string::npos);
}

TEST_F(KeeperTest, RefusalByTheToolLeavesTheMarkAsItWas) {
  installAndCommitA();
  world_.runs = {Run::Refused};
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperRefused,
                "the tty is held by 1234 zwave-gw");
  EXPECT_EQ(chipState(), "committed");
  // The refused install had put no doubt on the chip, so its mark must be gone; a mark left here
  // would turn a sound "committed" into "unknown".
  EXPECT_FALSE(std::filesystem::exists(keeper_.stateDir + "/installing"));
  // A refusal after a cut install leaves that install's mark.
  world_.runs = {Run::Killed, Run::Refused};
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperFailed,
                "uartflash was killed by signal 9 and left no result: the chip may hold part of "
                "the flash");
  expectOutcome(installFirmware(keeper_, "fw-c", "", a_), kKeeperRefused,
                "the tty is held by 1234 zwave-gw");
  auto keys = status();
  EXPECT_EQ(keys["chip"], "unknown");
  // Still fw-b, the install that was cut, and not the refused fw-c: the half-written chip is the
  // work of fw-b.
  EXPECT_EQ(keys["installing"], "fw-b");

  // Nor is a mark that cannot be read dropped by a refusal, of an install or
  // of a rollback: the flash it stands for may have begun.
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "rollback");
    // Empties the mark without removing it. A mark without content still says that a flash may
    // have begun.
    std::ofstream(keeper_.stateDir + "/installing", std::ios::trunc).flush();
    EXPECT_EQ(chipState(), "unknown");
    // Scripted anew on each turn, since the command uses it up; otherwise the second turn would
    // pass and clear the mark.
    world_.runs = {Run::Refused};
    expectOutcome(install ? installFirmware(keeper_, "fw-c", "", a_) : rollBack(keeper_, false),
                  kKeeperRefused, "the tty is held by 1234 zwave-gw");
    EXPECT_EQ(chipState(), "unknown");
  }
}

TEST_F(KeeperTest, AChipThatDoesNotAnswerIsRecordedAsUnknown) {
  installAndCommitA();
  // One ending for the install and one for each of the two rollbacks. The fake chip holds fw-a
  // throughout, but the keeper cannot know that until a flash has passed.
  world_.runs = {Run::NoAnswer, Run::NoAnswer, Run::Passes};
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperNoAnswer,
                "the chip did not answer");
  auto keys = status();
  EXPECT_EQ(keys["chip"], "unknown");
  EXPECT_EQ(keys["chip_unknown"], "the chip did not answer");
  expectOutcome(rollBack(keeper_, true), kKeeperNoAnswer, "the chip did not answer");
  EXPECT_EQ(chipState(), "unknown");
  expectOutcome(rollBack(keeper_, true), kKeeperDone, "");
  EXPECT_EQ(chipState(), "committed");
}

TEST_F(KeeperTest, NoWayBackOnlyWhenTheSettingsSaySo) {
  // Drops FACTORY_FIRMWARE. With nothing committed either, a failed install could not be undone.
  writeSettings("");
  expectOutcome(installFirmware(keeper_, "fw-a", "", a_), kKeeperRefused,
                "no way back: nothing is committed and FACTORY_FIRMWARE is not set in " +
                    keeper_.settingsFile +
                    " (set it, or ALLOW_NO_ROLLBACK=yes for a first install with no way back)");
  // Refused before the before command, so no service was stopped for nothing.
  EXPECT_TRUE(world_.events.empty());
  EXPECT_EQ(chipState(), "empty");

  writeSettings("ALLOW_NO_ROLLBACK=yes\n");
  // The setting allows the install to begin; cutting it short then shows what having no way back
  // means.
  world_.runs = {Run::Killed};
  expectOutcome(installFirmware(keeper_, "fw-a", "", a_), kKeeperFailed,
                "uartflash was killed by signal 9 and left no result: the chip may hold part of "
                "the flash");
  auto keys = status();
  EXPECT_EQ(keys["chip"], "unknown");
  EXPECT_EQ(keys["rollback"], "none");
  // Nothing to go back to: the mark stays, and so does "unknown".
  expectOutcome(rollBack(keeper_, true), kKeeperRefused,
                "no way back to flash: nothing is committed and FACTORY_FIRMWARE is not set in " +
                    keeper_.settingsFile + "; the chip's firmware is unknown");
  EXPECT_EQ(chipState(), "unknown");
  // A new install that passes and is committed ends it.
  expectOutcome(installFirmware(keeper_, "fw-a", "", a_), kKeeperDone, "");
  expectOutcome(commitInstall(keeper_), kKeeperDone, "");
  EXPECT_EQ(chipState(), "committed");
}

TEST_F(KeeperTest, AfterCommandFailuresFailTheInstallButNotAGoodRollback) {
  installAndCommitA();
  // One failure for the install and one for the rollback that follows.
  world_.afterFailures = 2;
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperFailed,
                "the command after the flash ended with exit status 1: after");
  // The flash itself passed, so the chip is known to hold fw-b although the install is reported as
  // failed.
  EXPECT_EQ(chipState(), "installed");
  expectOutcome(rollBack(keeper_, false), kKeeperDone, "");
  EXPECT_EQ(chipState(), "committed");
  // The whole file is compared. It holds the rollback's failure alone: the install returned its
  // own as the reason, while the rollback, whose flash was good, ends as done and only prints it.
  EXPECT_EQ(readText(dir_.file("errors")),
            "uartflash-keeper: the command after the flash ended with exit status 1: after\n");
}

TEST_F(KeeperTest, RefusalsBeforeTheChipIsTouchedChangeNothing) {
  installAndCommitA();
  world_.beforeFails = true;
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperRefused,
                "the command before the flash ended with exit status 1: before: nothing flashed");
  // The after command still runs: the before command may have stopped a service.
  EXPECT_EQ(world_.events, (std::vector<std::string>{"before", "after"}));
  // The flag does not reset itself. Left on, it would give a refusal of its own to cases that
  // wrongly got as far as flashing.
  world_.beforeFails = false;
  world_.events.clear();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UARTFLASH_OPTIONS='*'\n",
       "UARTFLASH_OPTIONS in " + keeper_.settingsFile + ": '*' is not an option"},
      // Over the committed firmware as its base: --verify compares nothing.
      {"UARTFLASH_OPTIONS=--verify\n", "UARTFLASH_OPTIONS in " + keeper_.settingsFile +
                                           ": uartflash refuses them: --verify reads no HEX "
                                           "file: --base has no image to compare with"},
      {"UARTFLASH_RESET=9\n",
       keeper_.settingsFile + ":5: UARTFLASH_RESET is set again (first on line 2)"},
  };
  for (const auto& [line, reason] : cases) {
    writeSettings(line);
    // The HEX file is good in each case, so only the settings line can be the reason.
    expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperRefused, reason);
  }
  // Back to settings without a fault. The factory file is gone from them, but the committed fw-a
  // still gives a way back, so the refusals below have other reasons.
  writeSettings("");
  // A cut HEX file, and a committed file changed since its commit.
  const std::string cut = dir_.write("cut.hex", ":0400000005060708E2\n");
  // The data record is intact; what is missing is the end-of-file record, the only sign that the
  // file was cut.
  expectOutcome(installFirmware(keeper_, "fw-b", "", cut), kKeeperRefused,
                cut + " fails its check: nothing flashed");
  // A valid HEX file, so reading it raises no error: only the comparison with the checksum stored
  // at the commit shows that it is no longer fw-a.
  testing_support::writeText(keeper_.stateDir + "/firmware.hex", kFirmwareB);
  const CommandOutcome changed = installFirmware(keeper_, "fw-b", "", b_);
  EXPECT_EQ(changed.status, kKeeperRefused);
  EXPECT_NE(changed.reason.find("as committed: the file changed since: install refused"),
            std::string::npos)
      << changed.reason;
  // Covers every refusal since the events were cleared: not even the before command ran.
  EXPECT_TRUE(world_.events.empty());
  testing_support::writeText(keeper_.stateDir + "/firmware.hex", kFirmwareA);
  EXPECT_EQ(chipState(), "committed");
  // The name is stored and printed as one line of a text file, so a line break in it would be read
  // back as something else. The message shows it escaped.
  expectOutcome(installFirmware(keeper_, "two\nlines", "", b_), kKeeperRefused,
                "the firmware's name must be one line of text, not 'two\\x0alines'");
}

// A committed file that cannot be read says nothing about the chip.
TEST_F(KeeperTest, ACommandClearsWhatCutReplacementsLeftAndNothingElse) {
  installAndCommitA();
  // Names that the keeper itself uses, bare, with .tmp, or with a dot and six letters or digits.
  const std::vector<std::string> leftovers = {"installing.Ab12Cd",  "installing-new.hex.x9Y8z7",
                                              "result.json.Q1w2E3", "installing.tmp",
                                              "installing-new.hex", "result.json"};
  // Each misses by one thing: a name the keeper does not use, a '-' in the suffix, the committed
  // file as the stem, and a suffix of five characters instead of six.
  const std::vector<std::string> others = {"notes.tmp", "installing.Ab-2Cd", "firmware.hex.Ab12Cd",
                                           "result.json.Q1w2E"};
  for (const std::string& name : leftovers)
    dir_.write("state/" + name, "x");
  for (const std::string& name : others)
    dir_.write("state/" + name, "x");
  // No install is pending, as there is no file named just "installing", so the command has nothing
  // to commit and the clearing is all it changes.
  expectOutcome(commitInstall(keeper_), kKeeperDone, "");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(keeper_.stateDir))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so both lists are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"artifact_name", "checksum", "firmware.hex", "version"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(KeeperTest, AStateFileThatCannotBeReadLeavesTheChipUnknown) {
  installAndCommitA();
  std::filesystem::remove(keeper_.stateDir + "/artifact_name");
  // A directory in the file's place cannot be read by root either, which taking away permissions
  // would not ensure.
  std::filesystem::create_directory(keeper_.stateDir + "/artifact_name");
  auto keys = status();
  EXPECT_EQ(keys["chip"], "unknown");
  EXPECT_EQ(keys["chip_unknown"], keeper_.stateDir + "/artifact_name cannot be read");
  // The chip does still hold fw-a, but with its name unreadable the keeper must not claim so.
  EXPECT_EQ(keys.count("firmware"), 0U);
  expectOutcome(installFirmware(keeper_, "fw-b", "", b_), kKeeperRefused,
                keeper_.stateDir + "/artifact_name cannot be read: nothing flashed");
  EXPECT_TRUE(world_.events.empty());
}

// What the shell module left: its kept files and its one-line mark, or a
// commit cut short in commit/.
TEST_F(KeeperTest, ReadsAndFinishesWhatTheEarlierModuleLeft) {
  // No keeper command has run in this test, so the state directory does not exist yet.
  std::filesystem::create_directories(keeper_.stateDir);
  testing_support::writeText(keeper_.stateDir + "/firmware.hex", kFirmwareA);
  testing_support::writeText(keeper_.stateDir + "/artifact_name", "fw-a\n");
  testing_support::writeText(keeper_.stateDir + "/checksum", checksumOf(a_) + "\n");
  testing_support::writeText(keeper_.stateDir + "/installing", "fw-b\n");
  // The chip is half-way to fw-b, as the mark says, while the kept files describe fw-a: the state
  // of an install that was cut.
  world_.chip = "part of " + checksumOf(b_);
  auto keys = status();
  EXPECT_EQ(keys["chip"], "unknown");
  EXPECT_EQ(keys["installing"], "fw-b");
  expectOutcome(rollBack(keeper_, true), kKeeperDone, "");
  EXPECT_EQ(chipState(), "committed");

  // A commit cut short: commit/ is complete, the old files partly replaced.
  world_.chip = checksumOf(b_);
  testing_support::writeText(keeper_.stateDir + "/installing", "fw-b\n");
  std::filesystem::create_directories(keeper_.stateDir + "/commit");
  testing_support::writeText(keeper_.stateDir + "/commit/artifact_name", "fw-b\n");
  testing_support::writeText(keeper_.stateDir + "/commit/checksum", checksumOf(b_) + "\n");
  // The HEX file has already moved out of commit/ into its place, while the name and checksum
  // beside it are still those of fw-a. Only with commit/ read first do the three belong together.
  testing_support::writeText(keeper_.stateDir + "/firmware.hex", kFirmwareB);
  std::filesystem::create_directories(keeper_.stateDir + "/new");
  // A copy broken off inside its first record. It belongs to no commit and must go, not be taken
  // up.
  testing_support::writeText(keeper_.stateDir + "/new/firmware.hex", ":0400");
  keys = status();
  // Status alone must already see the commit as done, before any command has moved the remaining
  // files.
  EXPECT_EQ(keys["chip"], "committed");
  EXPECT_EQ(keys["firmware"], "fw-b");
  // Finishes the move: the files of commit/ replace the old ones, and the mark and both
  // directories go.
  expectOutcome(commitInstall(keeper_), kKeeperDone, "");
  EXPECT_FALSE(std::filesystem::exists(keeper_.stateDir + "/commit"));
  EXPECT_FALSE(std::filesystem::exists(keeper_.stateDir + "/installing"));
  EXPECT_FALSE(std::filesystem::exists(keeper_.stateDir + "/new"));
  EXPECT_EQ(readText(keeper_.stateDir + "/artifact_name"), "fw-b\n");
  EXPECT_EQ(chipState(), "committed");
}

}  // namespace
