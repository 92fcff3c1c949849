#include "app/flash_steps.h"

#include <string>
#include <utility>

#include "app/callback.h"
#include "app/retry.h"
#include "console/status_line.h"
#include "programmer/pauses.h"

namespace {
// The countdowns' labels of the three retry levels (programmer/pauses.h).
constexpr const char* kFlashRetryLabel = "Retrying in";
constexpr const char* kSectorRetryLabel = "Retrying sector in";
constexpr const char* kRestartRetryLabel = "Retrying chip restart in";

// Where a level's retries are counted: nowhere without a record.
int* retriesOf(FlashJob* job, int RunRecord::*level) {
  return job->record == nullptr ? nullptr : &(job->record->*level);
}
}  // namespace

bool flashAll(FlashJob* job) {
  // Only the first pass trusts the base: after a failed pass (the chip's
  // check found that it did not hold the base, or a sector gave up) what the
  // chip holds is unknown, and every sector is written again.
  const SectorSet keep = std::exchange(job->keep, {});
  if (!job->programmer->waitForFMS()) {
    return false;
  }
  const std::string kept = sectorRanges(keep);
  if (keep.any())
    setStage(job->run->console, "Leaving sectors " + kept + " as they are");
  for (int sector = 0; sector < kSectorCount; ++sector) {
    if (keep[static_cast<size_t>(sector)]) {
      if (job->record != nullptr)
        job->record->sectorsSkipped.set(static_cast<size_t>(sector));
      continue;
    }
    job->sector = sector;
    if (!retryWithCountdown(*job->run, Callback::function<&flashSector>(job),
                            Callback::function<&restartChipWithRetry>(job), kSectorRetries,
                            kSectorRetryLabel, kSectorRetryWaitMs,
                            retriesOf(job, &RunRecord::sectorRetries))) {
      return false;
    }
  }
  if (!job->programmer->runCRCCheck())
    return false;
  // On the line that stays: what the run did not write.
  if (keep.any())
    setDetail(job->run->console, "(sectors " + kept + " left as they were)");
  return true;
}

bool flashSector(FlashJob* job) {
  if (!job->programmer->eraseSector(static_cast<uint8_t>(job->sector))) {
    return false;
  }
  return job->programmer->programSector(*job->image, job->sector);
}

bool restartChipWithRetry(FlashJob* job) {
  return retryWithCountdown(
      *job->run, Callback::member<&ChipProgrammer::restartChip>(job->programmer), kRestartRetries,
      kRestartRetryLabel, kRestartRetryWaitMs, retriesOf(job, &RunRecord::restartRetries));
}

bool flashWithRetry(FlashJob* job) {
  return retryWithCountdown(
      *job->run, Callback::function<&flashAll>(job), Callback::function<&restartChipWithRetry>(job),
      kFlashRetries, kFlashRetryLabel, kFlashRetryWaitMs, retriesOf(job, &RunRecord::passRetries));
}
