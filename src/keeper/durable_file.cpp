/*
 * Makes single changes in a directory last through a power cut, and reads files back. A rename or
 * removal is followed by a sync of the directory, without which the change could be lost though
 * the call succeeded; a write leaves both steps to ReplacingFile. Failed changes are reported
 * through failed(), which adds the system's reason.
 */
#include "keeper/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/file_helpers.h"
#include "sysio/replacing_file.h"
#include "sysio/unique_fd.h"

namespace {

constexpr mode_t kFileMode = 0644;

bool failed(std::string& error, const std::string& what, int err = errno) {
  error = what + ": " + strerror(err);
  return false;
}

}  // namespace

bool syncDirectory(const std::string& dir, std::string& error) {
  if (!syncDirectory(dir.c_str()))
    return failed(error, "cannot sync " + dir);
  return true;
}

bool writeDurably(const std::string& dir, const std::string& name, std::string_view content,
                  std::string& error) {
  const std::string path = dir + "/" + name;
  ReplacingFile file(path, kFileMode, false);
  if (!file.isOpen())
    return failed(error, "cannot create a new " + path, file.error());
  if (!file.commit({reinterpret_cast<const uint8_t*>(content.data()), content.size()}))
    return failed(error, "cannot write " + path, file.error());
  // The new content is already in place here, so false from this point does not mean that the old
  // file still stands.
  if (!file.renameSynced())
    return failed(error, "cannot sync " + dir, file.error());
  return true;
}

bool renameDurably(const std::string& dir, const std::string& from, const std::string& to,
                   std::string& error) {
  if (rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) != 0)
    return failed(error, "cannot rename " + dir + "/" + from + " to " + to);
  return syncDirectory(dir, error);
}

bool removeDurably(const std::string& dir, const std::string& name, std::string& error,
                   bool directory) {
  const std::string path = dir + "/" + name;
  const int done = directory ? rmdir(path.c_str()) : unlink(path.c_str());
  // A name that is already gone counts as removed, so a cleanup can run again.
  if (done != 0 && errno == ENOENT)
    return true;
  if (done != 0)
    return failed(error, "cannot remove " + path);
  return syncDirectory(dir, error);
}

bool readWholeFile(const std::string& path, std::string& content, size_t maxSize) {
  // Cleared first, so a file that cannot be opened leaves no earlier text behind.
  content.clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.isOpen() && readToEnd(fd.get(), content, maxSize);
}
