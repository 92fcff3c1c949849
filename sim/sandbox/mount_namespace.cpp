#include "sim/sandbox/mount_namespace.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "sim/transport/whole_file.h"

namespace sim {
namespace {

constexpr const char* kScratchOptions = "mode=0755";

bool failWith(std::string& error, const std::string& what) {
  error = what + ": " + strerror(errno);
  return false;
}

// What `unshare --map-root-user` does: our own uid and gid become 0 inside.
bool becomeRootInUserNamespace(std::string& error) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return failWith(error, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
  // An unprivileged user may map its gid only once setgroups is denied.
  return writeFile("/proc/self/setgroups", "deny", error) &&
         writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", error) &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", error);
}

}  // namespace

bool enterPrivateMountNamespace(std::string& error) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0)
      return failWith(error, "unshare(CLONE_NEWNS)");
  } else if (!becomeRootInUserNamespace(error)) {
    return false;
  }
  // Shared mounts would carry our tmpfs back to the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failWith(error, "make / private");
  return true;
}

bool mountScratch(const char* dir, std::string& error) {
  if (mount("uartflash-sandbox", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, kScratchOptions) !=
      0)
    return failWith(error, std::string("mount tmpfs on ") + dir);
  return true;
}

}  // namespace sim
