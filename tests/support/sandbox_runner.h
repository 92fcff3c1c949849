#pragma once

// Runs uartflash-sandbox, which runs the real tool against the simulated
// chip, and keeps what the run leaves behind: exit status, both streams, the
// sandbox's key=value report and the elapsed time. A run that outlasts its
// limit is killed with its whole process group. Optionally sends a signal to
// the sandbox (which passes it on to the tool) as soon as the tool's
// standard output shows a given text, for cancellations at a moment that
// only the status line marks, such as a countdown.

#include <signal.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The sandbox's status when the system refuses it a mount namespace.
inline constexpr int kNoNamespaceStatus = 77;
// A run that has not ended by then hangs: it is killed.
inline constexpr int64_t kSandboxRunLimitMs = 120000;

struct SignalOnOutput {
  std::string text;  // sent once, when standard output first contains this
  int signal = SIGINT;
};

struct SandboxCall {
  std::string sandbox;     // the program; empty for the one built with the tests
  std::string reportPath;  // where the sandbox writes its report
  // The sandbox's options, then "--", the HEX file and the tool's arguments.
  std::vector<std::string> args;
  int64_t limitMs = kSandboxRunLimitMs;
  std::optional<SignalOnOutput> trigger;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the sandbox's
};

struct SandboxRun {
  int status = -1;  // the sandbox's (the tool's); 128 + signal when killed; -1 when not started
  bool timedOut = false;   // killed at the limit
  bool signalled = false;  // the SignalOnOutput was sent
  std::string out;         // the tool's standard output
  std::string err;         // standard error up to the sandbox's closing line
  std::string summary;     // the sandbox's closing line
  std::map<std::string, std::string> report;
  int64_t elapsedMs = 0;

  // Standard error as written: the tool's, then the sandbox's summary.
  std::string wholeErr() const { return err + summary; }
  bool has(const std::string& key) const { return report.count(key) != 0; }
  // A key that the report lacks reads as "<no KEY in the report>" and as -1:
  // never as a value a check could accept by chance.
  std::string value(const std::string& key) const;
  int64_t number(const std::string& key) const;
};

SandboxRun runSandbox(const SandboxCall& call);

// The arguments of a run of the tool built with the tests:
// `--tool TOOL OPTIONS -- HEXFILE TOOLARGS...`; a --tool in OPTIONS wins.
std::vector<std::string> builtToolArgs(const std::vector<std::string>& options,
                                       const std::string& hexFile,
                                       const std::vector<std::string>& toolArgs = {});

// key=value lines; an empty map when the file cannot be read.
std::map<std::string, std::string> readKeyValues(const std::string& path);

}  // namespace testing_support

// The sandbox cannot run where namespaces are refused: such a test is
// skipped with the sandbox's reason, never passed.
#define SKIP_WITHOUT_SANDBOX(run)                                                          \
  do {                                                                                     \
    if ((run).status == ::testing_support::kNoNamespaceStatus)                             \
      GTEST_SKIP() << "uartflash-sandbox cannot run here: " << (run).err << (run).summary; \
  } while (false)
