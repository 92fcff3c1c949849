#pragma once

// One run of uartflash-sandbox, its report read back as key=value pairs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct SandboxRun {
  int status = -1;  // the sandbox's exit status (the tool's), -1 when it could not run
  std::map<std::string, std::string> report;

  int64_t number(const std::string& key) const;  // 0 when missing
  bool has(const std::string& key) const { return report.count(key) != 0; }
};

// Runs `sandbox ARGS... --report FILE -- INPUT` with its output and the
// tool's going to `outputPath` (/dev/null when empty).
SandboxRun runSandbox(const std::string& sandbox, const std::vector<std::string>& args,
                      const std::string& input, const std::string& reportPath,
                      const std::string& outputPath = "");

// key=value lines of a file; an empty map when it cannot be read.
std::map<std::string, std::string> readKeyValues(const std::string& path);

}  // namespace bench
