#include "sysio/replacing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "sysio/file_helpers.h"

namespace {

// mkostemp replaces the Xs with letters and digits.
constexpr std::string_view kNameSuffix = ".XXXXXX";

// The whole of `bytes` at `offset`, past interruptions and short writes.
bool writeAt(int fd, const uint8_t* bytes, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path, mode_t mode, bool exactMode, size_t reserve)
    : path_(path) {
  std::string name = path + std::string(kNameSuffix);
  // O_EXCL and a fresh random name on each attempt: whatever anyone put in
  // the directory beforehand is never opened.
  fd_.reset(mkostemp(name.data(), O_CLOEXEC));
  if (!fd_.isOpen()) {
    error_ = errno;
    return;
  }
  temporary_ = std::move(name);
  const std::vector<uint8_t> room(reserve, ' ');
  if (fchmod(fd_.get(), exactMode ? mode : mode & ~currentUmask()) != 0 ||
      !writeAt(fd_.get(), room.data(), room.size(), 0) || (reserve > 0 && fsync(fd_.get()) != 0)) {
    error_ = errno;
    discard();
  }
}

ReplacingFile::~ReplacingFile() {
  discard();
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      error_(other.error_),
      renameSynced_(other.renameSynced_) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::move(other.fd_);
    error_ = other.error_;
    renameSynced_ = other.renameSynced_;
  }
  return *this;
}

void ReplacingFile::discard() {
  fd_.reset();
  // The name itself goes: in a sticky directory no one else could have
  // replaced it, and unlink never follows a link.
  if (!temporary_.empty())
    unlink(temporary_.c_str());
  temporary_.clear();
}

bool ReplacingFile::commit(std::span<const uint8_t> bytes) {
  if (!fd_.isOpen()) {
    error_ = error_ != 0 ? error_ : EBADF;
    return false;
  }
  if (!writeAt(fd_.get(), bytes.data(), bytes.size(), 0) ||
      ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0 || fsync(fd_.get()) != 0 ||
      close(fd_.release()) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    discard();
    return false;
  }
  temporary_.clear();
  // The rename is on the disk too: a cut right after it finds the new file.
  renameSynced_ = syncDirectory(directoryOf(path_).c_str());
  if (!renameSynced_)
    error_ = errno;
  return true;
}

bool isNewFileNameFor(std::string_view name, std::string_view target) {
  if (name.size() != target.size() + kNameSuffix.size() || !name.starts_with(target) ||
      name[target.size()] != '.')
    return false;
  for (const char c : name.substr(target.size() + 1))
    if ((c < '0' || c > '9') && (c < 'A' || c > 'Z') && (c < 'a' || c > 'z'))
      return false;
  return true;
}
