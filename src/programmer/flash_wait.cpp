#include <chrono>
#include <string>

#include "console/message.h"
#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "programmer/pauses.h"
#include "sysio/deadline.h"
#include "sysio/standard_descriptors.h"

bool ChipProgrammer::waitForFMS() {
  if (!canOperate())
    return false;
  setDetail(run_->console, "(Waiting for FMS)");
  const Deadline deadline{std::chrono::milliseconds(kFMSBusyLimitMs), *run_->clock};
  for (;;) {
    Response response{};
    if (!exchangeValue(command::kCheckState, response))
      return false;
    if ((response[kValueByte] & kStatusBusy) == 0)
      return true;
    if (run_->cancelled())
      return false;
    // Without a clock the bound cannot be measured; give up rather than
    // poll for ever.
    if (deadline.expired()) {
      noteFailure("The chip's flash stayed busy");
      printMessage(
          run_->console,
          "Flash state machine still busy after " + std::to_string(kFMSBusyLimitMs) + " ms\n",
          kStderr);
      return false;
    }
    run_->clock->sleep(run_->clock->context, kFMSPollPause);
  }
}

bool ChipProgrammer::eraseSector(uint8_t sector) {
  if (!canOperate())
    return false;
  setSector(run_->console, sector, "Erasing");
  // Noted before the frame goes out: from here on the flash may have changed.
  if (record_ != nullptr)
    record_->eraseSent = true;
  if (!exchangeThenWaitForFMS(command::eraseSector(sector)))
    return false;
  if (record_ != nullptr)
    record_->sectorsErased.set(sector);
  return true;
}
