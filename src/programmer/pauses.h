#pragma once

// The tool's fixed pauses, time limits and retry counts, in one place: the
// programmer and the flash steps run on them, and the simulated chip's wire
// model and the fuzz target derive their bounds from them, so that a change
// here moves those bounds with it.

#include <chrono>
#include <cstdint>

#include "serial/response_reader.h"

// Enabling the interface: attempts, and the pause after each that failed.
inline constexpr int kEnableAttempts = 10;
inline constexpr std::chrono::microseconds kEnableRetryPause{100000};
// Each half of the reset pulse: the chip needs the line high this long to
// reset, and this long after the fall before it listens.
inline constexpr std::chrono::microseconds kResetHalfPulse{7500};
// Between two polls of the flash state machine, and the longest it may stay
// busy: an erase or a sector program keeps the chip busy for milliseconds;
// one busy for this long is stuck, and the caller's retry restarts the chip.
inline constexpr std::chrono::microseconds kFMSPollPause{5000};
inline constexpr int64_t kFMSBusyLimitMs = 3000;
// Between two polls of the chip's CRC check.
inline constexpr std::chrono::seconds kCRCPollPause{1};

// The three nested retry levels: a failing sector is redone in place after a
// chip restart; a sector that keeps failing, or a failed CRC check, restarts
// the whole pass; the restart itself is retried on its own. Each retry waits
// out its countdown first.
inline constexpr int kFlashRetries = 2;
inline constexpr int kFlashRetryWaitMs = 2000;
inline constexpr int kSectorRetries = 4;
inline constexpr int kSectorRetryWaitMs = 500;
inline constexpr int kRestartRetries = 4;
inline constexpr int kRestartRetryWaitMs = 300;
// How often a countdown redraws its remaining time.
inline constexpr std::chrono::microseconds kCountdownRedraw{7500};
