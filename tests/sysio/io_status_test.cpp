/*
 * Checks the two tables behind IOStatus: the text that statusMessage gives for a code, and the
 * code that statusFromErrno picks for an errno value. Both are run over plain rows of input and
 * expected output, with numbers outside the codes included.
 */
#include "sysio/io_status.h"

#include <errno.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.h"

namespace {

using testing_support::CapturedOutput;

// The messages a user meets most, to the letter; no message for success or
// for values outside the codes.
TEST(StatusMessage, NamesTheFailuresUsersMeetAndNothingElse) {
  struct Row {
    int value;
    const char* message;
  };
  const std::vector<Row> rows = {
      {1, ": Permission denied"},
      {2, ": Does not exist"},
      {6, ": Timed out"},
      {8, ": Not all expected data was read"},
      {-2, ""},
      {-1, ""},
      {0, ""},
      {11, ""},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(statusMessage(static_cast<IOStatus>(row.value)), row.message) << row.value;
  }
}

// Every failure code has a message of its own that can follow a path.
TEST(StatusMessage, EveryFailureCodeHasItsOwnMessage) {
  std::set<std::string> seen;
  // The range ends at TimerFailed, so a code added after it is covered only if this bound moves
  // along.
  for (int value = 1; value <= static_cast<int>(IOStatus::TimerFailed); ++value) {
    const std::string message = statusMessage(static_cast<IOStatus>(value));
    // The size check rejects a message that is nothing but the separator.
    EXPECT_TRUE(message.starts_with(": ") && message.size() > 2) << value << " '" << message << "'";
    EXPECT_TRUE(seen.insert(message).second) << value << " repeats '" << message << "'";
  }
}

TEST(StatusFromErrno, SpecificCodesElseTheFallback) {
  struct Row {
    int err;
    IOStatus expected;
  };
  // No errno in these rows has TimedOut as its own code, so that result proves the fallback was
  // used. It is used for 0 and -1 too, which are no errors at all.
  const std::vector<Row> rows = {
      {EPERM, IOStatus::PermissionDenied},
      {ENOENT, IOStatus::DoesNotExist},
      {ESRCH, IOStatus::TimedOut},
      {EINTR, IOStatus::TimedOut},
      {EIO, IOStatus::TimedOut},
      {EAGAIN, IOStatus::TimedOut},
      {ENOMEM, IOStatus::OutOfMemory},
      {EACCES, IOStatus::PermissionDenied},
      {0, IOStatus::TimedOut},
      {-1, IOStatus::TimedOut},
      {EFAULT, IOStatus::TimedOut},
      {EEXIST, IOStatus::TimedOut},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(statusFromErrno(row.err, IOStatus::TimedOut), row.expected) << row.err;
  }
}

}  // namespace
