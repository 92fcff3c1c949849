#pragma once

// The keeper's commands: install, commit, rollback, recover and status, over
// the state of keeper_state.h, with the tool, the maker's commands and the
// look at the tty's holders behind a seam.

#include <string>
#include <vector>

// Exit statuses of every command.
inline constexpr int kKeeperDone = 0;
inline constexpr int kKeeperFailed = 1;   // the chip may have changed: status tells
inline constexpr int kKeeperRefused = 2;  // before the chip was touched: nothing changed
inline constexpr int kKeeperNoAnswer = 3;

// How a child program ended.
struct ChildExit {
  bool started = false;
  bool exited = false;  // else killed by `signal`
  int status = -1;
  int signal = 0;
  std::string lastError;  // the last line it wrote on standard error
};

struct KeeperSystem {
  void* context = nullptr;
  // Runs the tool with `args` (after its name); the result file is among them.
  ChildExit (*runTool)(void* context, const std::vector<std::string>& args) = nullptr;
  // Runs a maker's command with sh -c.
  ChildExit (*runCommand)(void* context, const std::string& command) = nullptr;
  // Who holds the tty open, as "PID NAME, ..."; empty for nobody.
  std::string (*ttyHolders)(void* context, const std::string& tty) = nullptr;
  // Whether a signal asked the keeper to stop (the client's timeout).
  bool (*terminated)(void* context) = nullptr;
};

struct Keeper {
  std::string settingsFile;  // /etc/default/uartflash
  std::string stateDir;      // /var/lib/uartflash
  KeeperSystem system;
  int logFd = 1;    // the log: what is done, the tool's result
  int errorFd = 2;  // errors of their own that do not fail the command
};

struct CommandOutcome {
  int status = kKeeperDone;
  std::string reason;  // one line, for every status but kKeeperDone
};

CommandOutcome installFirmware(const Keeper& keeper, const std::string& name,
                               const std::string& version, const std::string& hexFile);
CommandOutcome commitInstall(const Keeper& keeper);
// `recovering`: what a boot runs; the same work, told as a recovery.
CommandOutcome rollBack(const Keeper& keeper, bool recovering);
// The key=value lines of status.
std::string statusText(const Keeper& keeper);
