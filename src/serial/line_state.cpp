#include "serial/line_state.h"

#include <poll.h>

LineState lineStateAfterFailure(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  // A zero timeout never blocks; if poll itself fails, revents stays 0 and the result is Failed.
  poll(&pfd, 1, 0);
  return (pfd.revents & POLLHUP) != 0 ? LineState::HungUp : LineState::Failed;
}

LineState lineStateFromPoll(short revents) {
  // Tested first, so POLLHUP together with POLLERR gives HungUp.
  if ((revents & POLLHUP) != 0)
    return LineState::HungUp;
  if ((revents & (POLLERR | POLLNVAL)) != 0)
    return LineState::Failed;
  return LineState::Up;
}
