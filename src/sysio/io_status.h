#pragma once

// Outcome of every descriptor and file operation. The numbers are fixed: the
// message table is indexed by them.
enum class IOStatus : int {
  OtherError = -1,
  OK = 0,
  PermissionDenied = 1,
  DoesNotExist = 2,
  WriteFailed = 3,
  ReadFailed = 4,
  OutOfMemory = 5,
  TimedOut = 6,
  IncompleteWrite = 7,
  IncompleteRead = 8,
  PollFailed = 9,
  TimerFailed = 10,
};

// The code for errno values 1 to 13 that have one, `fallback` for all others.
IOStatus statusFromErrno(int err, IOStatus fallback);

// ": "-prefixed message of a code; empty for OK, OtherError and unknown values.
const char* statusMessage(IOStatus status);
