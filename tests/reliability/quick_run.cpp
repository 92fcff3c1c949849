/*
 * Runs the tool once in the sandbox and offers the checks that a verdict is built from.
 * runNotJudged comes first, since a killed or refused run tells nothing about the tool;
 * boardLeftChanged then reads the report. Both answer with a reason, an empty string meaning no
 * objection.
 */
#include "reliability/quick_run.h"

namespace reliability {

std::vector<std::string> quickChipOptions() {
  return {"--erase-busy-us", "2000", "--program-busy-us", "2000"};
}

SandboxRun runSandbox(const testing_support::TempDir& dir, const std::vector<std::string>& options,
                      const std::string& hexFile, int64_t hardLimitMs,
                      const std::vector<std::string>& toolArgs) {
  testing_support::SandboxCall call;
  call.reportPath = dir.file("report");
  call.args = testing_support::builtToolArgs(options, hexFile, toolArgs);
  call.limitMs = hardLimitMs;
  return testing_support::runSandbox(call);
}

std::string lastStatusText(const std::string& out) {
  const size_t cr = out.rfind('\r');
  std::string text = cr == std::string::npos ? out : out.substr(cr + 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  return text;
}

bool endsInDone(const std::string& status) {
  // The blank before the word is required, so a status of nothing but "Done" does not count.
  return status.ends_with(" Done") || (status.find(" Done (sectors ") != std::string::npos &&
                                       status.ends_with(" left as they were)"));
}

std::string runNotJudged(const SandboxRun& run, int64_t hardLimitMs) {
  // Tested before the status, so a killed run is reported as such whatever status it carries.
  if (run.timedOut)
    return "still running after " + std::to_string(hardLimitMs) + " ms: killed";
  if (run.status == kNoNamespaceStatus)
    return "the sandbox cannot have a mount namespace here";
  return "";
}

std::string boardLeftChanged(const SandboxRun& run) {
  if (run.value("tty_holders_after_exit") != "0")
    return "the tty is still held after the tool ended";
  // Equal values pass, two empty ones included, so a run that exported nothing is not blamed.
  if (run.value("export") != run.value("unexport"))
    return "the GPIO line was exported (" + run.value("export") + ") but unexported as '" +
           run.value("unexport") + "'";
  if (run.value("chip_in_reset") != "0")
    return "the chip is left held in reset";
  return "";
}

}  // namespace reliability
