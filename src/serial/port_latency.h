#pragma once

#include <string>

// How soon the kernel hands a 4-byte answer on. A 16550-class UART raises its
// receive interrupt at its trigger level (8 bytes by default), so an answer of
// 4 waits for the FIFO's time-out of about 4 character times; a USB serial
// adapter holds a short answer for its latency timer unless the port is in
// low-latency mode. Both are lowered for the run and put back at its end.

// The receive trigger as found: `path` empty when it was left alone.
struct RxTrigger {
  std::string path;  // the port's rx_trig_bytes
  int before = 0;    // the value read, which restoreRxTrigger writes back
};

// What a run changed on its port.
struct PortLatency {
  RxTrigger rxTrigger;
  bool lowLatencySet = false;  // ASYNC_LOW_LATENCY was off and this run set it
};

// Lowers the receive trigger of `fd`'s port to the answer's 4 bytes when it
// is higher. The attribute is found by device number, under
// sysRoot/dev/char/MAJOR:MINOR, so that a link to the device works too. A
// port without the attribute, or one whose kernel refuses the write, is left
// alone, silently.
RxTrigger lowerRxTrigger(int fd, const char* sysRoot);
// Writes the value found back; nothing when nothing was changed. Works by
// path, so also after the line hung up.
void restoreRxTrigger(const RxTrigger& trigger);

// Sets ASYNC_LOW_LATENCY when the port does not have it; true when it did.
// A port that does not answer TIOCGSERIAL (a pseudo-terminal) is left alone.
bool setLowLatency(int fd);
void clearLowLatency(int fd);

// Both of the above, for the tool's port, and their undoing.
PortLatency lowerPortLatency(int fd, const char* sysRoot);
void restorePortLatency(int fd, const PortLatency& changed);
