/*
 * Bounds one read of the chip's answer by a deadline on the caller's clock; the link's own receive
 * function does the reading.
 */
#include "serial/response_reader.h"

#include "console/message.h"
#include "sysio/deadline.h"
#include "sysio/standard_descriptors.h"

int readResponse(Console& console, const ChipLink& link, const Clock& clock, Response& buf,
                 LineState& line) {
  const Deadline deadline{std::chrono::milliseconds(kResponseBudgetMs), clock};
  if (!deadline.started()) {
    printMessage(console, "Error when setting up timeout timer for reading from Z-Wave gateway\n",
                 kStderr);
    // `line` stays untouched, so the caller sees the same result as when no byte arrived in time.
    return 0;
  }
  return link.receive(link.context, buf, deadline, line);
}
