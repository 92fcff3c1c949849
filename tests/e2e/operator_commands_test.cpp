// The operator's commands around a flash, on the real binary: --check and
// --save-image against what the simulated chip receives from a flash of the
// same file, --read-nvr and --read-lock-bits against a chip with known
// contents, and the message that names who holds a busy tty.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/capture.h"
#include "support/tool_run.h"

namespace e2e {
namespace {

using testing_support::readBytes;
using testing_support::runTool;
using testing_support::ToolRun;
using testing_support::wipe;

const std::string kBinary = UARTFLASH_BINARY;
const std::string kStageLine = "\r  0.00% Sector  0/63 addr=0x000000 Reading hex-file ";
// A run that never reached the chip ends with this, ended by a newline at exit.
const std::string kFailedLine = "\r  0.00% Sector  0/63 addr=0x000000 Failed\n";

// A HEX file with one bad record checksum, and the reader's message for it.
const std::string kBadHex = ":0100000000FE\n:00000001FF\n";
const std::string kBadHexMessage =
    "checksum mismatch on line 1: the file has 0xFE, computed 0xFF\n";

// Reads that give up take a few answer time-outs; reads that never give up
// took minutes.
constexpr int64_t kGivenUpReadsLimitMs = 30000;

// "<aa bb>", as the tool dumps bytes, written out independently here.
std::string dump(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "<";
  for (size_t i = 0; i < bytes.size(); ++i) {
    text += i == 0 ? "" : " ";
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text + ">";
}

// The lines of the messages on standard output, status-line draws left out;
// the blank that aligns a report's first label is dropped.
std::vector<std::string> messageLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& piece : draws(out)) {
    if (parseDraw(piece).sector >= 0)
      continue;
    std::istringstream text(piece);
    for (std::string line; std::getline(text, line);)
      lines.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return lines;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
  const std::string dumped = dump(bytes);
  std::string text;
  for (char c : dumped.substr(1, dumped.size() - 2))
    if (c != ' ')
      text += c;
  return text;
}

class OperatorCommandsTest : public E2eTest {
 protected:
  // objcopy's HEX of `size` code-like bytes placed at `address`; the last
  // four bytes of the flash, where the checksum goes, stay 0xFF.
  std::string objcopyHex(size_t address, size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(static_cast<unsigned>(address + size));
    for (uint8_t& b : bytes)
      b = static_cast<uint8_t>(random());
    for (size_t a = std::max(address, kChecksumOffset); a < address + size; ++a)
      bytes[a - address] = kBlank;
    const std::string bin = path("objcopy.bin");
    const std::string hex = path("objcopy.hex");
    writeFile(bin, bytes.data(), bytes.size());
    const std::string command = "objcopy -I binary -O ihex --change-section-address .data+" +
                                std::to_string(address) + " " + bin + " " + hex;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return hex;
  }

  // Flashes `hex` into the simulated chip; the flash it ends with.
  std::vector<uint8_t> flashedImage(const std::string& hex,
                                    const std::vector<std::string>& toolArgs = {}) {
    const std::string flash = path("flash.bin");
    const SandboxRun r = run(withChipTimes({"--dump-flash", flash}), hex, toolArgs);
    if (r.status == testing_support::kNoNamespaceStatus)
      return {};
    EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
    // The chip's own CRC check over its flash agreed with the stored checksum.
    EXPECT_EQ(r.value("crc_passed"), "1");
    return readBytes(flash);
  }

  // The tool's read commands on the simulated chip: the sandbox runs the
  // tool as `TOOL HEXFILE TTY EXTRA`, so the first command stands in for
  // the HEX file and the tty becomes its one operand.
  SandboxRun readChip(const std::vector<std::string>& chipOptions,
                      const std::vector<std::string>& commands) {
    return run(chipOptions, commands.front(),
               std::vector<std::string>(commands.begin() + 1, commands.end()));
  }

  static void expectChipUnchanged(const SandboxRun& r) {
    for (const char* key : {"erase_commands", "flash_commands", "chip_erases", "frames_sram",
                            "frames_writenvr", "crc_checks", "misuse"})
      EXPECT_EQ(r.value(key), "0") << key;
    EXPECT_EQ(r.value("resets"), "1");
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    EXPECT_EQ(r.value("unexport"), "22");
    EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  }
};

struct CheckCase {
  const char* name;
  std::vector<Piece> pieces;
  bool objcopy;  // else srec_cat
  const char* counts;
};

// A flash refused for its --save-image target: `message` after the wipe of
// the stage line, and neither the chip nor its reset line touched.
void expectSaveRefused(const SandboxRun& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.err, wipe(kStageLine.size()) + message);
  EXPECT_EQ(r.value("frames"), "0");
  EXPECT_EQ(r.value("resets"), "0");
  EXPECT_EQ(r.value("export"), "");
}

TEST_F(OperatorCommandsTest, CheckSummarisesWhatAFlashWouldWrite) {
  const std::vector<CheckCase> cases = {
      {"sparse, two pieces",
       {{0, 40960}, {0x1F000, 3072}},
       false,
       "44032 data bytes in 22 of 64 sectors, 0x000000 to 0x01FBFF"},
      {"objcopy of a small binary",
       {{0, 5000}},
       true,
       "5000 data bytes in 3 of 64 sectors, 0x000000 to 0x001387"},
      {"full 128 KB",
       {{0, sim::kFlashSize}},
       true,
       "131072 data bytes in 64 of 64 sectors, 0x000000 to 0x01FFFF"},
      {"top of the flash, up to the checksum",
       {{0x1F800, 2044}},
       true,
       "2044 data bytes in 1 of 64 sectors, 0x01F800 to 0x01FFFB"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> unused;
    const std::string hex = c.objcopy ? objcopyHex(c.pieces[0].address, c.pieces[0].size)
                                      : makeHex(Converter::SrecCat, c.pieces, unused);
    const ToolRun check = runTool({kBinary, "--check", hex});
    const std::vector<uint8_t> flash = flashedImage(hex);
    if (flash.empty())
      GTEST_SKIP() << "uartflash-sandbox cannot run here";
    ASSERT_EQ(flash.size(), sim::kFlashSize);
    const std::vector<uint8_t> stored(flash.end() - 4, flash.end());
    std::string checksum = hexText(stored);
    for (char& ch : checksum)
      ch = static_cast<char>(toupper(ch));

    EXPECT_EQ(check.status, 0);
    // The summary alone: a pipeline reads one line.
    EXPECT_EQ(check.out, hex + ": " + c.counts + ", checksum 0x" + checksum + "\n");
    EXPECT_EQ(check.err, "");
  }
}

TEST_F(OperatorCommandsTest, CheckRefusesWhatAFlashWouldRefuse) {
  const std::string hex = path("bad.hex");
  testing_support::writeText(hex, kBadHex);
  const ToolRun check = runTool({kBinary, "--check", hex});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, kBadHexMessage);
}

// The saved image is the one the chip receives, whether saved on its own or
// on the way to a flash.
TEST_F(OperatorCommandsTest, SavedImageIsWhatTheChipReceives) {
  std::vector<uint8_t> unused;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 10000}, {0x10000, 3000}}, unused);
  const std::string savedByFlash = path("saved-by-flash.bin");
  const std::vector<uint8_t> flash = flashedImage(hex, {"--save-image", savedByFlash});
  if (flash.empty())
    GTEST_SKIP() << "uartflash-sandbox cannot run here";
  ASSERT_EQ(flash.size(), sim::kFlashSize);
  EXPECT_EQ(readBytes(savedByFlash), flash);

  const std::string savedByCheck = path("saved-by-check.bin");
  testing_support::writeText(savedByCheck, "an older image");
  const ToolRun check = runTool({kBinary, "--check", "--save-image", savedByCheck, hex});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(readBytes(savedByCheck), flash);
}

TEST_F(OperatorCommandsTest, NothingIsSavedFromARefusedFileOrIntoAnUnwritableDirectory) {
  const std::string bad = path("bad.hex");
  testing_support::writeText(bad, kBadHex);
  const std::string existing = path("existing.bin");
  testing_support::writeText(existing, "the image of last week");
  const ToolRun refused = runTool({kBinary, "--check", "--save-image", existing, bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, kBadHexMessage);
  EXPECT_EQ(testing_support::readText(existing), "the image of last week");

  // Nobody, root included, creates files in /proc. A flash that cannot save
  // first leaves the chip alone.
  std::vector<uint8_t> unused;
  const std::string hex = makeHex(Converter::Objcopy, {{0, 4096}}, unused);
  const std::string unwritable = "/proc/uartflash-saved.bin";
  const SandboxRun r = run(withChipTimes({}), hex, {"--save-image", unwritable});
  SKIP_WITHOUT_SANDBOX(r);
  expectSaveRefused(r, "Failed to open " + unwritable + ": No such file or directory\n");
  struct stat info {};
  EXPECT_NE(stat(unwritable.c_str(), &info), 0);
}

// The HEX file as the target of its own image, through a symbolic link and
// a hard link: refused, the file as it was, the chip not touched.
TEST_F(OperatorCommandsTest, TheHexFileIsNotSavedOverUnderAnyName) {
  std::vector<uint8_t> unused;
  const std::string hex = makeHex(Converter::Objcopy, {{0, 4096}}, unused);
  const std::string original = testing_support::readText(hex);
  const std::string symbolic = path("symbolic.bin");
  ASSERT_EQ(symlink(hex.c_str(), symbolic.c_str()), 0);
  const std::string hard = path("hard.bin");
  ASSERT_EQ(link(hex.c_str(), hard.c_str()), 0);
  for (const std::string& target : {symbolic, hard}) {
    SCOPED_TRACE(target);
    const std::string refusal =
        target + " is the HEX file " + hex + ": the image is not saved over it\n";
    const ToolRun check = runTool({kBinary, "--check", "--save-image", target, hex});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, refusal);
    EXPECT_EQ(testing_support::readText(hex), original);

    const SandboxRun r = run(withChipTimes({}), hex, {"--save-image", target});
    SKIP_WITHOUT_SANDBOX(r);
    expectSaveRefused(r, refusal);
    EXPECT_EQ(testing_support::readText(hex), original);
  }
}

// A device is no file for the image: /dev/null stands for the tty or a disk
// that would lose its first 128 KB.
TEST_F(OperatorCommandsTest, ADeviceIsNotATargetForTheImage) {
  std::vector<uint8_t> unused;
  const std::string hex = makeHex(Converter::Objcopy, {{0, 4096}}, unused);
  const std::string refusal = "/dev/null is a character device, not a file for the image\n";
  const ToolRun check = runTool({kBinary, "--check", "--save-image", "/dev/null", hex});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, refusal);

  const SandboxRun r = run(withChipTimes({}), hex, {"--save-image", "/dev/null"});
  SKIP_WITHOUT_SANDBOX(r);
  expectSaveRefused(r, refusal);
}

// Record types 03 and 05 are skipped with a note each; the note goes to
// standard error, so that standard output holds the summary alone.
TEST_F(OperatorCommandsTest, CheckWritesTheReaderNotesOnStandardError) {
  const std::string start03 = ":0400000300001000E9";
  const std::string start05 = ":0400000500001000E7";
  const std::string hex = path("with-start.hex");
  testing_support::writeText(hex, start03 + "\n" + start05 + "\n:0100000007F8\n:00000001FF\n");
  const ToolRun check = runTool({kBinary, "--check", hex});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.starts_with(
      hex + ": 1 data bytes in 1 of 64 sectors, 0x000000 to 0x000000, checksum 0x"))
      << check.out;
  EXPECT_EQ(occurrences(check.out, "\n"), 1) << check.out;
  EXPECT_EQ(check.err, "Ignoring line with unknown type: '" + start03 +
                           "'\nIgnoring line with unknown type: '" + start05 + "'\n");
}

std::vector<uint8_t> nvrContent() {
  std::vector<uint8_t> nvr(sim::kNvrSize);
  for (size_t i = 0; i < nvr.size(); ++i)
    nvr[i] = static_cast<uint8_t>(i * 7 + 3);
  return nvr;
}

const std::vector<uint8_t> kLockBits = {0xFF, 0xFE, 0x00, 0x7F, 0x80, 0x12, 0x34, 0xA5, 0x5A};

TEST_F(OperatorCommandsTest, ReadsPrintTheNVRThenTheLockBitsAndChangeNothing) {
  const std::vector<uint8_t> nvr = nvrContent();
  const SandboxRun r = readChip({"--nvr", hexText(nvr), "--lock-bits", hexText(kLockBits)},
                                {"--read-lock-bits", "--read-nvr"});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(messageLines(r.out),
            (std::vector<std::string>{"NVR: " + dump(nvr), "Lock bits: " + dump(kLockBits)}));
  EXPECT_EQ(r.value("frames_readnvr"), "256");
  EXPECT_EQ(r.value("frames_readlock"), "9");
  expectChipUnchanged(r);
}

// The chip stops answering near the end of each table: one report per
// missing answer, the tables with 00 for them, and exit status 1.
TEST_F(OperatorCommandsTest, ShortReadsAreReportedAndFailTheRun) {
  const std::vector<uint8_t> nvr = nvrContent();
  const SandboxRun r =
      readChip({"--nvr", hexText(nvr), "--lock-bits", hexText(kLockBits), "--fault",
                "readnvr:noanswer:255:0", "--fault", "readlock:noanswer:9"},
               {"--read-nvr", "--read-lock-bits"});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  std::vector<uint8_t> nvrRead = nvr;
  nvrRead[254] = 0x00;
  nvrRead[255] = 0x00;
  std::vector<uint8_t> lockRead = kLockBits;
  lockRead[8] = 0x00;
  const std::vector<std::string> expected = {"Sent: <f2 00 fe ff>",
                                             "Recvd: <>",
                                             "Sent: <f2 00 ff ff>",
                                             "Recvd: <>",
                                             "NVR: " + dump(nvrRead),
                                             "Sent: <f1 08 ff ff>",
                                             "Recvd: <>",
                                             "Lock bits: " + dump(lockRead)};
  EXPECT_EQ(messageLines(r.out), expected);
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Failed")) << finalDraw(r.out);
  expectChipUnchanged(r);
}

// A chip that stops answering: three reads in a row without an answer, one
// report each, then the NVR as far as it was read and no more reads.
TEST_F(OperatorCommandsTest, ReadsGiveUpAfterThreeMissedAnswersInARow) {
  const std::vector<uint8_t> nvr = nvrContent();
  const SandboxRun r = readChip({"--nvr", hexText(nvr), "--lock-bits", hexText(kLockBits),
                                 "--fault", "readnvr:noanswer:10:0"},
                                {"--read-nvr", "--read-lock-bits"});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  std::vector<uint8_t> nvrRead(nvr.size(), 0x00);
  std::copy(nvr.begin(), nvr.begin() + 9, nvrRead.begin());
  const std::vector<std::string> expected = {
      "Sent: <f2 00 09 ff>", "Recvd: <>", "Sent: <f2 00 0a ff>",  "Recvd: <>",
      "Sent: <f2 00 0b ff>", "Recvd: <>", "NVR: " + dump(nvrRead)};
  EXPECT_EQ(messageLines(r.out), expected);
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Failed")) << finalDraw(r.out);
  EXPECT_EQ(r.value("frames_readnvr"), "12");
  EXPECT_EQ(r.value("frames_readlock"), "0");
  expectChipUnchanged(r);
  // Three late answers, not hundreds: far below the sandbox's limit.
  EXPECT_LT(r.elapsedMs, kGivenUpReadsLimitMs);
}

// A pseudo-terminal whose slave a process started here holds, locked as a
// run of the tool would lock it.
class BusyTtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slavePath_ = ptsname(master_);
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(flock(slave_, LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    if (slave_ >= 0)
      close(slave_);
    close(master_);
  }

  // A child under `name` keeps the locked slave; ours is closed.
  void handSlaveTo(const char* name) {
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      prctl(PR_SET_NAME, name);
      for (;;)
        pause();
    }
    close(slave_);
    slave_ = -1;
  }

  ToolRun readNVR() { return runTool({kBinary, "--read-nvr", slavePath_}); }

  int master_ = -1;
  int slave_ = -1;
  pid_t holder_ = -1;
  std::string slavePath_;
};

TEST_F(BusyTtyTest, TheMessageNamesTheHolder) {
  struct Holder {
    const char* name;
    const char* shown;
  };
  // A process picks its own name: it reaches the terminal quoted.
  for (const Holder& h :
       {Holder{"zwave-service", "zwave-service"}, Holder{"z\x1b[2Jwave", "z\\x1b[2Jwave"}}) {
    SCOPED_TRACE(h.shown);
    TearDown();
    SetUp();
    handSlaveTo(h.name);
    const ToolRun run = readNVR();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, wipe() + kFailedLine);
    EXPECT_EQ(run.err, wipe() + slavePath_ + ": in use by another process (" +
                           std::to_string(holder_) + " " + h.shown + ")\n");
  }
}

// The lock outlives every descriptor of any process: the locked open file
// travels in a socket message that nobody receives. No holder to name.
TEST_F(BusyTtyTest, WithoutAVisibleHolderTheMessageIsThePlainOne) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &slave_, sizeof(int));
  ASSERT_EQ(sendmsg(pair[0], &message, 0), 1);
  close(slave_);
  slave_ = -1;

  const ToolRun run = readNVR();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, wipe() + kFailedLine);
  EXPECT_EQ(run.err, wipe() + slavePath_ + ": in use by another process\n");
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace e2e
