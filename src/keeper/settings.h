#pragma once

// The keeper's settings: /etc/default/uartflash, KEY=VALUE lines as systemd's
// EnvironmentFile= reads them (quotes and backslashes taken as systemd takes
// them, never a shell: nothing is expanded), read strictly.

#include <string>
#include <string_view>
#include <vector>

struct Settings {
  std::string tty{};          // UARTFLASH_TTY, required
  std::string reset{};        // UARTFLASH_RESET, required: a sysfs number or a --reset-line LINE
  std::string options{};      // UARTFLASH_OPTIONS: further options, split by splitWords
  std::string beforeFlash{};  // BEFORE_FLASH: run with sh -c
  std::string afterFlash{};   // AFTER_FLASH
  std::string factoryFirmware{};  // FACTORY_FIRMWARE: a HEX file, the way back until a commit
  bool allowNoRollback = false;   // ALLOW_NO_ROLLBACK=yes: a first install may have no way back
};

// Reads settings text; `fileName` only names the file in `error`, which is one
// line, "FILE:LINE: why" for a line it cannot read. Checks that the required
// settings are there.
bool parseSettings(std::string_view text, const std::string& fileName, Settings& settings,
                   std::string& error);

// Reads the settings file (at most a few kilobytes).
bool readSettings(const std::string& path, Settings& settings, std::string& error);

// The words of an option list: split at spaces and tabs, nothing else.
std::vector<std::string> splitWords(std::string_view text);
