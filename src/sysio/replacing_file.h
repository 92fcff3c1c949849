#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sysio/unique_fd.h"

// A file replaced whole or not at all, as atomic saves do it: the bytes go
// to a new file with an unpredictable name, created with O_EXCL in the
// directory of `path`, are synced, and the new file is renamed over `path`.
// Whatever stands at `path` is replaced as a name: a symbolic link there is
// never followed, so its target is never opened, truncated or removed, and a
// link planted at a guessed temporary name only makes the name be drawn
// again. Until the commit, the new file goes at destruction.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  // Creates the new file with the permission bits `mode` (less the umask
  // unless `exactMode`), and writes and syncs `reserve` bytes into it, so
  // that a full file system shows now rather than at the commit. On failure
  // nothing is held and error() tells why.
  ReplacingFile(const std::string& path, mode_t mode, bool exactMode, size_t reserve = 0);
  ~ReplacingFile();
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool isOpen() const { return fd_.isOpen(); }
  // The errno value of the last failure; 0 when none.
  int error() const { return error_; }
  // Makes `bytes` the new file's whole content, syncs it, renames it over
  // the path and syncs the directory. On failure the new file is removed,
  // the path left as it was, and error() tells why. Once only.
  bool commit(std::span<const uint8_t> bytes);
  // After a commit: whether the rename is on the disk too. When the
  // directory's sync failed, error() tells why: the new content stands, but
  // a cut may yet bring the old back.
  bool renameSynced() const { return renameSynced_; }

 private:
  void discard();

  std::string path_;
  std::string temporary_;  // the new file's name while it is ours
  UniqueFd fd_;
  int error_ = 0;
  bool renameSynced_ = false;
};

// Whether `name` is one that a ReplacingFile for `target`, a name in the
// same directory, draws for its new file: what a cut before the commit
// leaves behind.
bool isNewFileNameFor(std::string_view name, std::string_view target);
