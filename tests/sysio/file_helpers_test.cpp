/*
 * Checks the file helpers against real files in a scratch directory, and injects errno values for
 * failures that such files do not give on demand. A fault is armed after the test's files are
 * made, because it strikes the next matching call, whoever makes it, and then clears itself.
 * Outputs are mostly preset to "previous", so a test can tell a replaced string from an untouched
 * one. The waiting tests create files from other threads while the test thread blocks in
 * waitForFile, and join those threads before the fixture and its directory go.
 */
#include "sysio/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/syscall_faults.h"
#include "support/temp_dir.h"
#include "sysio/unique_fd.h"

namespace {

using testing_support::ArmedFaults;
using testing_support::Fault;
using testing_support::kAnyFd;
using testing_support::syscallFaults;
using Clock = std::chrono::steady_clock;

// The user that a child started as root changes to, since permission bits do not stop root.
constexpr uid_t kNobody = 65534;

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// names such as "value" can recur.
class FileHelpers : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string make(const std::string& name, const std::string& content) const {
    return dir_.write(name, content);
  }
  std::string contentOf(const std::string& name) const {
    return testing_support::readText(path(name));
  }
  // Creates `name` in the directory after `delayMs`, from another thread.
  std::thread createLater(const std::string& name, int delayMs) const {
    // Name and delay are captured by value because they must outlive this call; `this` is not
    // copied, so the caller has to join the thread while the fixture lives.
    return std::thread([this, name, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      make(name, "");
    });
  }

  testing_support::TempDir dir_{"uartflash-sysio"};
};

TEST_F(FileHelpers, WriteFileWritesIntoTheExistingFileWithoutTruncating) {
  const std::string file = make("value", "xyz");
  EXPECT_EQ(writeFile(file.c_str(), "ab"), IOStatus::OK);
  // Two bytes went over "xyz" from the start, and the old third byte stayed.
  EXPECT_EQ(contentOf("value"), "abz");
  EXPECT_EQ(writeFile(file.c_str(), ""), IOStatus::OK);
  EXPECT_EQ(contentOf("value"), "abz");
}

TEST_F(FileHelpers, WriteFileFailures) {
  EXPECT_EQ(writeFile(path("missing").c_str(), "1"), IOStatus::DoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
  EXPECT_EQ(writeFile(dir_.path().c_str(), "1"), IOStatus::OtherError);  // EISDIR

  // Errors of the write itself without a code of their own.
  const std::string file = make("value", "");
  for (const int err : {EBUSY, EINVAL}) {
    // Declared inside the loop, so that each pass ends with the faults cleared.
    ArmedFaults armed;
    syscallFaults.write = Fault{err, kAnyFd, 0};
    EXPECT_EQ(writeFile(file.c_str(), "out"), IOStatus::WriteFailed) << err;
  }
}

TEST_F(FileHelpers, ReadFileReadsAtMostMaxSize) {
  struct Row {
    std::string content;
    size_t maxSize;
    std::string expected;
  };
  // The limit cuts without an error: 100 bytes read with a limit of 32 give the first 32, and a
  // limit of 0 gives an empty string, still with OK.
  const std::vector<Row> rows = {
      {std::string(100, 'r'), 32, std::string(32, 'r')},
      {"", 32, ""},
      {"in\n", 32, "in\n"},
      {"abc", 0, ""},
  };
  for (const Row& row : rows) {
    const std::string file = make("direction", row.content);
    std::string out = "previous";
    EXPECT_EQ(readFile(file.c_str(), out, row.maxSize), IOStatus::OK);
    EXPECT_EQ(out, row.expected);
  }
}

TEST_F(FileHelpers, ReadFileFailuresLeaveOutUnchanged) {
  std::string out = "previous";
  EXPECT_EQ(readFile(path("missing").c_str(), out, 32), IOStatus::DoesNotExist);
  EXPECT_EQ(out, "previous");

  // The error of the read itself is not mapped.
  const std::string file = make("direction", "out");
  ArmedFaults armed;
  // EACCES from opening the file is reported as PermissionDenied; the same errno from the read
  // must come out as ReadFailed.
  syscallFaults.read = Fault{EACCES, kAnyFd, 0};
  EXPECT_EQ(readFile(file.c_str(), out, 32), IOStatus::ReadFailed);
  EXPECT_EQ(out, "previous");
}

TEST_F(FileHelpers, ReadFileWithoutPermission) {
  const std::string file = make("secret", "x");
  // Mode 0 refuses the owner too, which counts when the tests run unprivileged and the child keeps
  // its user. The child exits with 2 if it cannot change user and with 1 on a wrong result.
  chmod(file.c_str(), 0);
  // Root reads anything: check as an unprivileged user in a child.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(kNobody) != 0)
          _exit(2);
        std::string out = "previous";
        const IOStatus status = readFile(file.c_str(), out, 32);
        _exit(status == IOStatus::PermissionDenied && out == "previous" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FileHelpers, ReadToEndTakesAllFromWhereTheFileStandsPastAnInterruption) {
  // Several reads' worth, no two blocks alike.
  std::string content;
  for (int i = 0; content.size() < 200000; ++i)
    content += std::to_string(i) + ' ';
  const UniqueFd fd(open(make("whole", content).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.isOpen());
  ASSERT_EQ(lseek(fd.get(), 3, SEEK_SET), 3);
  ArmedFaults armed;
  // The first read passes and the second is interrupted, so the block already read must survive
  // the retry.
  syscallFaults.read = Fault{EINTR, fd.get(), 1};
  syscallFaults.recordFd = fd.get();
  std::string out = "previous";
  EXPECT_TRUE(readToEnd(fd.get(), out));
  EXPECT_EQ(out, content.substr(3));
  EXPECT_EQ(syscallFaults.read.err, 0);  // the interruption came, after one block
  // One block, the interruption and the end of file would make three results at most; more show
  // that the content came in several blocks.
  EXPECT_GT(syscallFaults.readResults.size(), 3U);
}

TEST_F(FileHelpers, ReadToEndFailsPastItsLimitOrOnAFailedRead) {
  const std::string file = make("limited", "0123456789");
  struct Row {
    size_t maxSize;
    int readError;  // injected into the first read; 0 for none
    bool read;
    int err;
  };
  // The file has 10 bytes: a limit of 10 just fits, while 9 fails with EFBIG instead of cutting
  // the content short as readFile does.
  const std::vector<Row> rows = {{10, 0, true, 0}, {9, 0, false, EFBIG}, {10, EIO, false, EIO}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxSize);
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ArmedFaults armed;
    syscallFaults.read = Fault{row.readError, fd.get(), 0};
    std::string out;
    // Cleared so that an errno left by the previous row cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(readToEnd(fd.get(), out, row.maxSize), row.read);
    if (!row.read) {
      EXPECT_EQ(errno, row.err);
    }
  }
}

TEST(JoinPath, InsertsOneSlashWhereNeeded) {
  struct Row {
    const char* dir;
    const char* name;
    const char* expected;
  };
  // An empty directory adds no slash, as "/b" would point to the root instead of a relative path.
  const std::vector<Row> rows = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"", "b", "b"}, {"/", "b", "/b"}, {"a", "", "a/"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(joinPath(row.dir, row.name), row.expected) << row.dir << " + " << row.name;
  }
}

TEST_F(FileHelpers, ExistsMakeAndRemove) {
  const std::string file = make("file", "");
  EXPECT_EQ(checkExists(file.c_str()), IOStatus::OK);
  EXPECT_EQ(checkExists(path("missing").c_str()), IOStatus::DoesNotExist);
  EXPECT_EQ(checkExists((file + "/below").c_str()), IOStatus::OtherError);  // ENOTDIR

  const std::string sub = path("sub");
  EXPECT_EQ(makeDirectory(sub.c_str()), IOStatus::OK);
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  EXPECT_EQ(makeDirectory(sub.c_str()), IOStatus::OtherError);  // EEXIST
  EXPECT_EQ(makeDirectory(path("none/sub").c_str()), IOStatus::DoesNotExist);

  EXPECT_EQ(removeFile(file.c_str()), IOStatus::OK);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(removeFile(file.c_str()), IOStatus::DoesNotExist);
  EXPECT_EQ(removeFile(sub.c_str()), IOStatus::OtherError);  // EISDIR
}

TEST_F(FileHelpers, WaitForFileWithoutWaiting) {
  make("there", "");
  // A file already there must be found without a creation event; with the limit of -1 below, a
  // wait for one would never end.
  EXPECT_EQ(waitForFile("there", dir_.path().c_str(), 0), IOStatus::OK);
  EXPECT_EQ(waitForFile("there", dir_.path().c_str(), -1), IOStatus::OK);
  EXPECT_EQ(waitForFile("absent", dir_.path().c_str(), 0), IOStatus::TimedOut);
  EXPECT_EQ(waitForFile("absent", path("none").c_str(), 1000), IOStatus::DoesNotExist);
  EXPECT_EQ(waitForFile("absent", make("plain", "").c_str(), 1000), IOStatus::OtherError);
}

TEST_F(FileHelpers, WaitForFileSeesTheCreation) {
  for (const int limit : {5000, -1}) {
    // Each pass needs a new name, because the file of the first pass still exists in the second.
    const std::string name = "created" + std::to_string(limit);
    std::thread creator = createLater(name, 50);
    EXPECT_EQ(waitForFile(name.c_str(), dir_.path().c_str(), limit), IOStatus::OK) << limit;
    creator.join();
  }
}

TEST_F(FileHelpers, WaitForFileIgnoresOtherFilesAndMovesIn) {
  const std::string outside = make("outside", "");
  const std::string sub = path("sub");
  ASSERT_EQ(makeDirectory(sub.c_str()), IOStatus::OK);

  std::thread other = createLater("sub/other", 50);
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // By the limit "wanted" does exist in the directory, yet the result is TimedOut: only a
    // creation there ends the wait, not a rename into it.
    std::filesystem::rename(outside, sub + "/wanted");
  });
  const auto start = Clock::now();
  EXPECT_EQ(waitForFile("wanted", sub.c_str(), 400), IOStatus::TimedOut);
  const auto waited = Clock::now() - start;
  other.join();
  mover.join();
  // The other creation did not end the wait early.
  EXPECT_GE(waited, std::chrono::milliseconds(390));
  // Far above the 400 ms limit, so a loaded machine does not fail the test.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
