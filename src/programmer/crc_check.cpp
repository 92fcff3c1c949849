#include <chrono>
#include <string>

#include "console/message.h"
#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "programmer/pauses.h"
#include "sysio/deadline.h"
#include "sysio/standard_descriptors.h"

bool ChipProgrammer::runCRCCheck() {
  if (!canOperate())
    return false;
  setStage(run_->console, "CRC Check");
  // A bad echo is reported, but the polls below decide the outcome.
  exchangeEcho(command::kCRCCheck);
  const Deadline deadline{std::chrono::seconds(crcBusyLimitS_), *run_->clock};
  for (;;) {
    Response response{};
    if (!exchangeValue(command::kCheckState, response))
      return false;
    setDetail(run_->console, "Waiting");
    const uint8_t status = response[kValueByte];
    // The result bits count before the busy bit, failure first.
    if (status & kStatusCRCFailed) {
      noteFailure("The chip's CRC check failed");
      if (record_ != nullptr)
        ++record_->crcChecksFailed;
      setStage(run_->console, "CRC check failed");
      return false;
    }
    if (status & kStatusCRCPassed) {
      setStage(run_->console, "Done");
      return true;
    }
    if ((status & kStatusBusy) == 0) {
      noteFailure("The chip's CRC check gave no result");
      printMessage(run_->console, "CRC check neither failed nor succeeded\n", kStderr);
      return false;
    }
    if (run_->cancelled())
      return false;
    if (deadline.expired()) {
      noteFailure("The chip's CRC check did not finish");
      printMessage(run_->console,
                   "CRC check still busy after " + std::to_string(crcBusyLimitS_) + " s\n",
                   kStderr);
      return false;
    }
    run_->clock->sleep(run_->clock->context, kCRCPollPause);
  }
}
