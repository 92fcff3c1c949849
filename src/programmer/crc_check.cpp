#include <chrono>
#include <string>

#include "app/cancel.h"
#include "console/message.h"
#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "sysio/deadline.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr std::chrono::seconds kCRCPollPause{1};

}  // namespace

bool ChipProgrammer::runCRCCheck() {
  if (!canOperate())
    return false;
  setStage("CRC Check");
  // A bad echo is reported, but the polls below decide the outcome.
  exchangeEcho(command::kCRCCheck);
  const Deadline deadline{std::chrono::seconds(crcBusyLimitS_), *clock_};
  for (;;) {
    Response response{};
    if (!exchangeValue(command::kCheckState, response))
      return false;
    setDetail("Waiting");
    const uint8_t status = response[kValueByte];
    // The result bits count before the busy bit, failure first.
    if (status & kStatusCRCFailed) {
      if (record_ != nullptr)
        ++record_->crcChecksFailed;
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
      printMessage("CRC check still busy after " + std::to_string(crcBusyLimitS_) + " s\n",
                   kStderr);
      return false;
    }
    clock_->sleep(clock_->context, kCRCPollPause);
  }
}
