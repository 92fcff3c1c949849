#include <unistd.h>

#include <string>

#include "app/cancel.h"
#include "console/message.h"
#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "sysio/deadline.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr unsigned kCRCPollPauseS = 1;

}  // namespace

// The chip's check over its 128 KB ends far sooner; one still busy after this
// long is stuck, and the whole-flash retry starts over.
int64_t crcBusyLimitS = 60;

bool ChipProgrammer::runCRCCheck() {
  if (!canOperate())
    return false;
  setStage("CRC Check");
  // A bad echo is reported, but the polls below decide the outcome.
  exchangeEcho(command::kCRCCheck);
  const Deadline deadline{std::chrono::seconds(crcBusyLimitS)};
  for (;;) {
    Response response{};
    if (!exchangeValue(command::kCheckState, response))
      return false;
    setDetail("Waiting");
    const uint8_t status = response[kValueByte];
    // The result bits count before the busy bit, failure first.
    if (status & kStatusCRCFailed) {
      setStage("CRC check failed");
      return false;
    }
    if (status & kStatusCRCPassed) {
      setStage("Done");
      return true;
    }
    if ((status & kStatusBusy) == 0) {
      printMessage("CRC check neither failed nor succeeded\n", kStderr);
      return false;
    }
    if (isCancelled())
      return false;
    if (deadline.expired()) {
      printMessage("CRC check still busy after " + std::to_string(crcBusyLimitS) + " s\n", kStderr);
      return false;
    }
    sleep(kCRCPollPauseS);
  }
}
