// uartflash-keeper: the one keeper of what the gateway knows about its chip's
// firmware, for every fleet engine and for the boot.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/cancel.h"
#include "keeper/child_process.h"
#include "keeper/keeper.h"
#include "sysio/device_holders.h"
#include "sysio/standard_descriptors.h"
#include "sysio/system_roots.h"
#include "sysio/timed_io.h"
#include "sysio/unique_fd.h"

namespace {

constexpr const char* kSettingsFile = "/etc/default/uartflash";
constexpr const char* kStateDir = "/var/lib/uartflash";
// A malformed command line exits with the same status as a refusal, because nothing has reached
// the chip by then.
constexpr int kUsageStatus = kKeeperRefused;
constexpr int kWriteMs = 1000;
// A constant view, so that main can print it after bad_alloc without building a string, which
// could fail the same way.
constexpr std::string_view kOutOfMemory = "uartflash-keeper: out of memory\n";

constexpr const char* kUsage =
    "Usage: uartflash-keeper install [--version VERSION] NAME FILE\n"
    "       uartflash-keeper commit|rollback|recover|status\n"
    "Keeps the Z-Wave chip's firmware: installs FILE under NAME with uartflash,\n"
    "commits it or rolls back to the committed (else the factory) firmware,\n"
    "recovers after a cut, and reports what the chip holds (see uartflash-keeper(8)).\n"
    "Settings: /etc/default/uartflash; state: /var/lib/uartflash.\n"
    "Exit status: 0 done, 1 failed (status tells what the chip holds), 2 refused\n"
    "before the chip was touched, 3 the chip did not answer.\n";

// Reports nothing back, so output that cannot be written does not change a command's exit status.
void write(int fd, std::string_view text) {
  writeAll(fd, text.data(), text.size(), kWriteMs);
}

// Hands `status` back so that a caller can report and return in one statement. `reason` may span
// several lines, as it does when the usage text is added.
int fail(int status, const std::string& reason) {
  write(kStderr, "uartflash-keeper: " + reason + "\n");
  return status;
}

struct SystemContext {
  std::string tool;
};

// The cast holds because run puts the address of a SystemContext in the same table as this
// function.
ChildExit runTool(void* context, const std::vector<std::string>& args) {
  return runToolProcess(static_cast<SystemContext*>(context)->tool, args, kStdout);
}

ChildExit runCommand(void* /*context*/, const std::string& command) {
  return runShellCommand(command);
}

// Builds one line such as "812 cat, 900 sh"; the separator is left out while the text is still
// empty. No holders gives an empty string.
std::string ttyHolders(void* /*context*/, const std::string& tty) {
  std::string text;
  for (const DeviceHolder& holder : findDeviceHolders(tty.c_str(), SystemRoots{}.proc).holders)
    text += (text.empty() ? "" : ", ") + std::to_string(holder.pid) + " " + holder.name;
  return text;
}

bool terminated(void* /*context*/) {
  return isCancelled();
}

// One command at a time: a boot's recovery and a client's rollback must not
// flash at once. The lock is the state directory's own.
bool lockState(UniqueFd& lock, bool create, std::string& error) {
  // From the second install on the directory is already there, so EEXIST is not a failure.
  if (create && mkdir(kStateDir, 0755) != 0 && errno != EEXIST) {
    error = std::string("cannot make ") + kStateDir + ": " + strerror(errno);
    return false;
  }
  // O_CLOEXEC keeps the descriptor, and the lock that goes with it, out of the programs the keeper
  // executes.
  lock.reset(open(kStateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.isOpen())
    return errno == ENOENT && !create;  // nothing kept yet: nothing to lock
  // LOCK_NB turns a held lock into an immediate refusal instead of a wait.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
    return true;
  error = errno == EWOULDBLOCK ? "another uartflash-keeper command is at work"
                               : std::string("cannot lock ") + kStateDir + ": " + strerror(errno);
  return false;
}

int run(int argc, char** argv) {
  installRestartingStopHandlers();
  // A log reader that went away must not end the keeper half-way.
  signal(SIGPIPE, SIG_IGN);
  // Must come before any other open: open takes the lowest free number, so with stderr closed the
  // state directory could land on descriptor 2.
  if (!openMissingStandardDescriptors())
    return kKeeperFailed;
  // With an argc of 0 both ends of the range are argv, which gives an empty list instead of
  // reading past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty())
    return fail(kUsageStatus, "no command\n" + std::string(kUsage));
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h") {
    write(kStdout, kUsage);
    return kKeeperDone;
  }
  std::string version;
  // `install --version 7.1 zw fw.hex` sets the version to 7.1 and leaves NAME and FILE. A lone
  // `--version` matches neither branch and is refused by the word count below.
  if (command == "install" && args.size() >= 2 && args[0] == "--version") {
    version = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (command == "install" && !args.empty() && args[0].starts_with("--version=")) {
    version = args[0].substr(std::string_view("--version=").size());
    args.erase(args.begin());
  }
  const bool known = command == "install" || command == "commit" || command == "rollback" ||
                     command == "recover" || command == "status";
  if (!known)
    return fail(kUsageStatus, "unknown command '" + command + "'\n" + kUsage);
  // A NAME with a leading dash is refused, so a mistyped or repeated option is not stored as a
  // name.
  if (command == "install" && (args.size() != 2 || args[0].starts_with("-")))
    return fail(kUsageStatus,
                "install takes [--version VERSION] NAME FILE\n" + std::string(kUsage));
  if (command != "install" && !args.empty())
    return fail(kUsageStatus, command + " takes no arguments\n" + std::string(kUsage));

  // The keeper gets only the address of this object, so it has to live as long as the commands
  // below run.
  SystemContext context{toolProgram()};
  const Keeper keeper{.settingsFile = kSettingsFile,
                      .stateDir = kStateDir,
                      .system = {.context = &context,
                                 .runTool = runTool,
                                 .runCommand = runCommand,
                                 .ttyHolders = ttyHolders,
                                 .terminated = terminated}};
  // Answered before the lock is taken, so status also works while another command is flashing.
  if (command == "status") {
    write(kStdout, statusText(keeper));
    return kKeeperDone;
  }
  // Lives until run returns, so the lock covers the whole command.
  UniqueFd lock;
  std::string error;
  // Only install may create the directory; the other commands go on without a lock when it does
  // not exist.
  if (!lockState(lock, command == "install", error))
    return fail(kKeeperRefused, error);
  CommandOutcome outcome;
  if (command == "install")
    outcome = installFirmware(keeper, args[0], version, args[1]);
  else if (command == "commit")
    outcome = commitInstall(keeper);
  else
    outcome = rollBack(keeper, command == "recover");
  if (outcome.status != kKeeperDone)
    return fail(outcome.status, outcome.reason);
  return kKeeperDone;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    write(kStderr, kOutOfMemory);
    return kKeeperFailed;
  }
}
