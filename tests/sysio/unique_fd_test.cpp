#include "sysio/unique_fd.h"

#include <errno.h>
#include <fcntl.h>

#include <utility>

#include <gtest/gtest.h>

#include "support/descriptor_reads.h"

namespace {

using testing_support::isOpen;

int openNull() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesOnDestruction) {
  int number = -1;
  {
    const UniqueFd owner(openNull());
    number = owner.get();
    ASSERT_GE(number, 0);
    EXPECT_TRUE(owner.isOpen());
  }
  EXPECT_FALSE(isOpen(number));
  EXPECT_FALSE(UniqueFd().isOpen());
}

TEST(UniqueFd, MovingHandsTheDescriptorOnWithoutClosingIt) {
  UniqueFd first(openNull());
  const int number = first.get();
  ASSERT_GE(number, 0);
  {
    const UniqueFd second(std::move(first));
    EXPECT_EQ(second.get(), number);
    EXPECT_EQ(first.get(),
              -1);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number));
  // A second close of the number, now handed out again, would close someone
  // else's descriptor.
  const int reopened = openNull();
  ASSERT_EQ(reopened, number);  // the lowest free number comes back
  first.reset();                // the moved-from owner holds nothing to close
  EXPECT_TRUE(isOpen(reopened));
  close(reopened);
}

TEST(UniqueFd, MoveAssignmentClosesWhatTheTargetHeld) {
  UniqueFd target(openNull());
  UniqueFd source(openNull());
  const int old = target.get();
  const int moved = source.get();
  ASSERT_GE(old, 0);
  ASSERT_GE(moved, 0);
  target = std::move(source);
  EXPECT_FALSE(isOpen(old));
  EXPECT_EQ(target.get(), moved);
  EXPECT_TRUE(isOpen(moved));
}

TEST(UniqueFd, ReleaseGivesUpOwnershipAndResetTakesANewOne) {
  int released = -1;
  {
    UniqueFd owner(openNull());
    released = owner.release();
    EXPECT_FALSE(owner.isOpen());
  }
  ASSERT_GE(released, 0);
  EXPECT_TRUE(isOpen(released));

  UniqueFd owner(openNull());
  const int replaced = owner.get();
  owner.reset(released);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_TRUE(isOpen(released));
  owner.reset(released);  // the same number again: kept, not closed
  EXPECT_TRUE(isOpen(released));
  owner.reset();
  EXPECT_FALSE(isOpen(released));
}

}  // namespace
