#pragma once

// The command line of the standalone simulated chip, turned into a
// ChipConfig. Programs with command lines of their own reuse the pieces.

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip/chip_model.h"

namespace sim {

struct SimOptions {
  ChipConfig chip;
  std::string link;        // symlink to create to the pty's slave
  std::string resetFifo;   // FIFO whose '0'/'1' bytes drive the reset line
  std::string dumpFlash;   // file for the flash at the end
  std::string dumpFrames;  // file for every frame received, 4 raw bytes each
  std::string report;      // file for the key=value report at the end
  // On a board: the tty device to serve instead of a pseudo-terminal, and
  // the GPIO whose level, read from the kernel's GPIO summary, drives the
  // reset line.
  std::string tty;
  std::optional<uint32_t> followGpio;
  std::string gpioSummary = "/sys/kernel/debug/gpio";
  // The flash kept on a file or device of its own (sim/board/flash_store.h).
  std::string flashStore;
  bool help = false;
};

// The options after the program name, as "--name value" or "--name=value":
// those of simOptionTable and the board's own (--tty, --follow-gpio,
// --gpio-summary, --flash-store). On failure returns false and puts one line (no newline)
// into `error`.
bool parseSimOptions(std::span<const std::string> args, SimOptions& options, std::string& error);
// getopt_long's entries for the chip's options, the board's left out, for
// programs whose command lines take them beside their own. Those number
// their own options' codes from kFirstOwnOptionCode.
std::span<const option> simOptionTable();
inline constexpr int kFirstOwnOptionCode = 512;
// Takes one option of simOptionTable, or of the board's: `value` is nullptr
// for an option without one.
bool takeSimOption(const option& matched, const char* value, SimOptions& options,
                   std::string& error);

// A value that must not be empty, such as a path: `needs` says what is
// missing ("a path").
bool takeText(const std::string& option, std::string_view value, const char* needs,
              std::string& out, std::string& error);

// CMD:KIND:FIRST[:COUNT[:LATEMS]], such as "erase:late:3:1:700".
bool parseFault(std::string_view text, Fault& fault, std::string& error);
// A hex code ("0b", "0x0B") or a command name ("erase", "erase-sector").
bool parseCommandCode(std::string_view text, uint8_t& code);
// noanswer, short, corrupt, extra, late, stuckbusy, hangup.
bool parseFaultKind(std::string_view text, FaultKind& kind);
const char* faultKindName(FaultKind kind);
// Hex digit pairs, optionally separated by blanks, commas or colons: "00ff 5a".
bool parseHexBytes(std::string_view text, std::vector<uint8_t>& bytes);

// The usage text, newline-terminated; `program` is the name to show.
std::string simUsage(std::string_view program);

}  // namespace sim
