#include "app/flash_steps.h"

#include "app/callback.h"
#include "app/retry.h"

namespace {
// The three nested retry levels: a failing sector is redone in place after a
// chip restart; a sector that keeps failing, or a failed CRC check, restarts
// the whole pass; the restart itself is retried on its own.
constexpr int kFlashRetries = 2;
constexpr const char* kFlashRetryLabel = "Retrying in";
constexpr int kFlashRetryWaitMs = 2000;

constexpr int kSectorRetries = 4;
constexpr const char* kSectorRetryLabel = "Retrying sector in";
constexpr int kSectorRetryWaitMs = 500;

constexpr int kRestartRetries = 4;
constexpr const char* kRestartRetryLabel = "Retrying chip restart in";
constexpr int kRestartRetryWaitMs = 300;

// Where a level's retries are counted: nowhere without a record.
int* retriesOf(FlashJob* job, int RunRecord::*level) {
  return job->record == nullptr ? nullptr : &(job->record->*level);
}
}  // namespace

bool flashAll(FlashJob* job) {
  if (!job->programmer->waitForFMS()) {
    return false;
  }
  for (int sector = 0; sector < kSectorCount; ++sector) {
    job->sector = sector;
    if (!retryWithCountdown(Callback::function<&flashSector>(job),
                            Callback::function<&restartChipWithRetry>(job), kSectorRetries,
                            kSectorRetryLabel, kSectorRetryWaitMs,
                            retriesOf(job, &RunRecord::sectorRetries))) {
      return false;
    }
  }
  return job->programmer->runCRCCheck();
}

bool flashSector(FlashJob* job) {
  if (!job->programmer->eraseSector(static_cast<uint8_t>(job->sector))) {
    return false;
  }
  return job->programmer->programSector(*job->image, job->sector);
}

bool restartChipWithRetry(FlashJob* job) {
  return retryWithCountdown(Callback::member<&ChipProgrammer::restartChip>(job->programmer),
                            kRestartRetries, kRestartRetryLabel, kRestartRetryWaitMs,
                            retriesOf(job, &RunRecord::restartRetries));
}

bool flashWithRetry(FlashJob* job) {
  return retryWithCountdown(
      Callback::function<&flashAll>(job), Callback::function<&restartChipWithRetry>(job),
      kFlashRetries, kFlashRetryLabel, kFlashRetryWaitMs, retriesOf(job, &RunRecord::passRetries));
}
