/*
 * Renders a finished Record as text in two forms: formatReport gives key=value lines for scripts,
 * formatSummary one sentence for people. Both only read the Record, and both count sectors through
 * distinctSectors, so their sector numbers agree.
 */
#include "sim/chip/report.h"

#include <map>
#include <numeric>
#include <set>

#include "sim/chip/commands.h"

namespace sim {
namespace {

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A single check is told in words, and one that neither passed nor failed is "unfinished". With
// several, passed and failed may add up to less than the total for the same reason.
std::string crcOutcome(const Record& r) {
  if (r.crcChecks == 0)
    return "no CRC check";
  if (r.crcChecks == 1) {
    if (r.crcPassed == 1)
      return "CRC check passed";
    if (r.crcFailed == 1)
      return "CRC check failed";
    return "CRC check unfinished";
  }
  return std::to_string(r.crcChecks) + " CRC checks: " + std::to_string(r.crcPassed) + " passed, " +
         std::to_string(r.crcFailed) + " failed";
}

// "0:687 63:12": for each sector that got any, its erase and programming
// frames; write-SRAM and continue-write count for the sector of the
// flash-from-SRAM that follows them.
std::string sectorFrames(const Record& r) {
  // A std::map, so the sectors come out in ascending order.
  std::map<int, int> perSector;
  int pending = 0;
  for (const Frame& frame : r.frames) {
    if (frame[0] == kCmdErase) {
      ++perSector[frame[1]];
    } else if (frame[0] == kCmdWriteSram || frame[0] == kCmdContinue) {
      ++pending;
    } else if (frame[0] == kCmdFlash) {
      // The 1 is the flash-from-SRAM frame itself. An erase of sector 5, one write-SRAM, three
      // continue-writes and a flash of sector 5 give 1 + 4 + 1 = 6, so "5:6". Pending frames that
      // no flash follows are counted for no sector.
      perSector[frame[1]] += pending + 1;
      pending = 0;
    }
  }
  std::string text;
  for (const auto& [sector, frames] : perSector) {
    if (!text.empty())
      text.append(" ");
    text.append(std::to_string(sector)).append(":").append(std::to_string(frames));
  }
  return text;
}

}  // namespace

int distinctSectors(const std::vector<int>& sectors) {
  return static_cast<int>(std::set<int>(sectors.begin(), sectors.end()).size());
}

std::string formatReport(const Record& r) {
  std::string text;
  auto line = [&text](const std::string& key, const std::string& value) {
    text += key + "=" + value + "\n";
  };
  line("frames", std::to_string(r.frames.size()));
  int known = 0;
  for (const CommandInfo& c : commandTable()) {
    line(std::string("frames_") + c.name, std::to_string(r.framesByCommand[c.code]));
    known += r.framesByCommand[c.code];
  }
  // The total covers every command code, so what the named commands leave over is the unknown
  // ones: 10 in all with 9 named gives frames_unknown=1.
  const int all = std::accumulate(r.framesByCommand.begin(), r.framesByCommand.end(), 0);
  line("frames_unknown", std::to_string(all - known));
  line("resets", std::to_string(r.resets));
  // Distinct sectors here, all entries in the next line: one sector erased twice gives
  // sectors_erased=1 and erase_commands=2.
  line("sectors_erased", std::to_string(distinctSectors(r.sectorsErased)));
  line("erase_commands", std::to_string(r.sectorsErased.size()));
  line("sectors_programmed", std::to_string(distinctSectors(r.sectorsProgrammed)));
  line("flash_commands", std::to_string(r.sectorsProgrammed.size()));
  line("sector_frames", sectorFrames(r));
  line("chip_erases", std::to_string(r.chipErases));
  line("crc_checks", std::to_string(r.crcChecks));
  line("crc_passed", std::to_string(r.crcPassed));
  line("crc_failed", std::to_string(r.crcFailed));
  line("hung_up", r.hungUp ? "1" : "0");
  line("misuse", std::to_string(r.misuse.size()));
  for (const std::string& m : r.misuse)
    line("misuse_line", m);
  return text;
}

std::string formatSummary(const Record& r) {
  std::string text = "sim: " + plural(static_cast<int>(r.frames.size()), "frame", "frames") + ", " +
                     plural(r.resets, "reset", "resets") + ", " +
                     plural(distinctSectors(r.sectorsErased), "sector erased", "sectors erased") +
                     ", " + std::to_string(distinctSectors(r.sectorsProgrammed)) + " programmed, " +
                     crcOutcome(r);
  // Added only when there is something to tell, so an ordinary run keeps the short form.
  if (r.hungUp)
    text += ", line hung up";
  if (!r.misuse.empty())
    text += ", " + plural(static_cast<int>(r.misuse.size()), "misuse", "misuses");
  return text + "\n";
}

}  // namespace sim
