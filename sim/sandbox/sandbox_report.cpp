/*
 * Turns the result of a sandboxed run into text in two forms: key=value lines that end with the
 * chip record's own report, and one summary sentence built clause by clause from the parts that
 * apply. Both forms read the same outcome and record and change neither. Text captured from the
 * tool goes through an escaper first, so that it can't break the line format. A separate
 * comparison gives the first differing index of two byte ranges, and the formatters print such an
 * index as a hexadecimal address.
 */
#include "sim/sandbox/sandbox_report.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "sim/chip/report.h"

namespace sim {
namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr const char* kSummaryPrefix = "sim: ";

// Report values stay on one line whatever the tool wrote.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0x80 would be sign-extended and print as eight hex
    // digits instead of two.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so that a newline printed as \x0a can't be confused
    // with those four characters written by the tool.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : " ") + item;
  return text;
}

std::string hexAddress(int64_t address) {
  char text[24];
  snprintf(text, sizeof text, "0x%05llx", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

int64_t firstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The form with both ends stops at the shorter range, so unequal lengths are never read past:
  // {1,2} against {1,2,3} gives 2.
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end())
    return -1;
  return ia - a.begin();
}

std::string formatSandboxReport(const SandboxOutcome& o, const Record& record) {
  std::string text;
  auto line = [&text](const char* key, const std::string& value) {
    text += std::string(key) + "=" + value + "\n";
  };
  line("gpio", gpioStateName(o.gpio));
  line("exit_status", std::to_string(o.exitStatus));
  line("exit_signal", std::to_string(o.termSignal));
  line("wall_ms", std::to_string(o.wallMs));
  line("cpu_ms", std::to_string(o.cpuMs));
  line("signals_sent", joined(o.signalsSent));
  line("export", printable(o.exportWrites));
  line("unexport", printable(o.unexportWrites));
  line("direction", printable(o.direction));
  line("tty_holders_after_exit", std::to_string(o.ttyHolders));
  line("tty_flags_during", o.ttyFlagsDuring);
  line("tty_flags_after", o.ttyFlagsAfter);
  line("tty_exclusive_after", o.ttyExclusiveAfter ? "1" : "0");
  line("chip_in_reset", o.chipInReset ? "1" : "0");
  // Without a second run these keys are absent, not empty, so a reader has to test for their
  // presence.
  if (o.secondRun) {
    line("second_run_status", std::to_string(o.secondRunStatus));
    line("second_run_ms", std::to_string(o.secondRunMs));
    line("second_run_err", printable(o.secondRunErr));
  }
  if (o.compared) {
    line("flash_matches", o.firstDifference < 0 ? "1" : "0");
    if (o.firstDifference >= 0)
      line("flash_first_difference", hexAddress(o.firstDifference));
  }
  return text + formatReport(record);
}

std::string formatSandboxSummary(const SandboxOutcome& o, const Record& record) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(o.wallMs) / kMsPerSecond);
  std::string text = "sandbox: " + o.toolName;
  // The signal is tested first, since the exit status is only -1 when a signal ended the tool.
  if (o.termSignal != 0)
    text += " was killed by signal " + std::to_string(o.termSignal) + " (" +
            strsignal(o.termSignal) + ")";
  else
    text += " exited " + std::to_string(o.exitStatus);
  text += std::string(" after ") + seconds;
  if (!o.signalsSent.empty())
    text += " (sent " + joined(o.signalsSent) + ")";

  std::string chip = formatSummary(record);
  // The chip's summary is a line of its own; its prefix and line ends come off so that it fits
  // inside this sentence.
  if (chip.starts_with(kSummaryPrefix))
    chip.erase(0, strlen(kSummaryPrefix));
  while (!chip.empty() && chip.back() == '\n')
    chip.pop_back();
  text += "; chip saw " + chip;

  // Judged from the writes alone: something went to export and nothing to unexport.
  if (!o.exportWrites.empty() && o.unexportWrites.empty())
    text += "; GPIO line left exported";
  if (o.ttyHolders > 0)
    text += "; " + std::to_string(o.ttyHolders) + " process(es) still hold the tty";
  if (o.chipInReset)
    text += "; chip left held in reset";
  if (o.secondRun)
    text += "; second run exited " + std::to_string(o.secondRunStatus);
  if (o.compared)
    text += o.firstDifference < 0
                ? "; flash matches image"
                : "; flash differs from image at " + hexAddress(o.firstDifference);
  return text + "\n";
}

}  // namespace sim
