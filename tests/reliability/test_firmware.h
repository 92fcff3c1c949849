#pragma once

// The image every reliability run flashes: a few hundred bytes across the
// end of sector 0 and into sector 1, so that a run has lead-in frames,
// several continue-writes and three flash-from-SRAM commands, and a
// fault-free run takes about a second. Written as Intel HEX for the tool and
// as the raw 128 KB flash it must produce, with its checksum computed by the
// simulated chip's own CRC, for the sandbox's --expect-bin.

#include <string>

namespace reliability {

struct TestFirmware {
  std::string hexPath;
  std::string binPath;
  // A base for --base, also what the chip holds at the start of a run over
  // it: the image with one byte of sector 1 changed and its own checksum, so
  // that a flash over it writes sectors 1 and 63.
  std::string basePath;
};

TestFirmware writeTestFirmware(const std::string& dir);

}  // namespace reliability
