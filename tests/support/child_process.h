#pragma once

// Runs part of a test in a child process, which may give up root first: so
// that file permissions stop it as they stop a user, or so that it can change
// what the test process must keep (its mount namespace).

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

inline constexpr uid_t kNobody = 65534;
// The child's status when it could not become the user it should be, or
// could not set up what `body` needs: the test is skipped.
inline constexpr int kChildCannotRun = 99;

// The exit status of `body` run in a child (as uid and gid 65534 when
// `unprivileged` and the test runs as root), -1 when it did not exit.
inline int exitStatusInChild(bool unprivileged, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(kChildCannotRun);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace testing_support
