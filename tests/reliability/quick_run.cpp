#include "reliability/quick_run.h"

namespace reliability {

std::vector<std::string> quickChipOptions() {
  return {"--erase-busy-us", "2000", "--program-busy-us", "2000"};
}

SandboxRun runSandbox(const testing_support::TempDir& dir, const std::vector<std::string>& options,
                      const std::string& hexFile, int64_t hardLimitMs) {
  testing_support::SandboxCall call;
  call.reportPath = dir.file("report");
  call.args = testing_support::builtToolArgs(options, hexFile);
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

}  // namespace reliability
