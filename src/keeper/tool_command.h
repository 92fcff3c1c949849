#pragma once

// The tool's command line for one flash, built from the settings and judged
// by the tool's own parser before the chip is touched.

#include <string>
#include <vector>

#include "keeper/settings.h"

struct FlashRequest {
  std::string hexFile{};
  std::string resultFile{};  // --result
  std::string baseFile{};    // --base, when the chip is known to hold it; empty: none
};

// The arguments after the program name: --progress=plain --restart, the
// reset line, --result [--base] and the options, then "--", the HEX file and
// the tty. False with one line in `error`, naming the setting (and
// `settingsFile`), when the tool would refuse them or they would make it do
// anything but this flash.
bool toolArguments(const Settings& settings, const std::string& settingsFile,
                   const FlashRequest& request, std::vector<std::string>& args, std::string& error);
