#include "sim/sandbox/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace sim {
namespace {

// A child that opens `path` and forks a grandchild that keeps it open; both
// report through a pipe that they are ready, and both die with their own
// process group at the end.
struct Holders {
  pid_t child = -1;

  explicit Holders(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    child = fork();
    if (child == 0) {
      close(ready[0]);
      setpgid(0, 0);
      if (open(path.c_str(), O_RDONLY) < 0)
        _exit(1);
      if (fork() == 0) {
        (void)!write(ready[1], "g", 1);
        pause();
        _exit(0);
      }
      (void)!write(ready[1], "c", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char seen[2];
    // Both bytes may come in one read; the write ends stay open in the
    // sleepers, so a read past them would wait for ever.
    size_t got = 0;
    for (ssize_t n = 0; got < 2 && (n = read(ready[0], seen + got, 2 - got)) > 0;)
      got += static_cast<size_t>(n);
    close(ready[0]);
  }

  ~Holders() {
    if (child > 0) {
      kill(-child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
};

TEST(DescendantsHolding, CountsOnlyProcessesBelowTheAncestor) {
  const std::string path = testing::TempDir() + "open_files_test." + std::to_string(getpid());
  const int own = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(own, 0);
  {
    Holders holders(path);
    ASSERT_GT(holders.child, 0);
    // The child and the grandchild hold it; the test process, which holds
    // it too, is no descendant of itself.
    EXPECT_EQ(descendantsHolding(path, getpid()), 2);
    // Below the child only the grandchild: the test process holding the
    // same path is outside that tree and does not count.
    EXPECT_EQ(descendantsHolding(path, holders.child), 1);
  }
  EXPECT_EQ(descendantsHolding(path + ".other", getpid()), 0);
  close(own);
  unlink(path.c_str());
}

}  // namespace
}  // namespace sim
