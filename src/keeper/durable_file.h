#pragma once

// Files that must survive a power cut: each change is written aside, flushed
// to the disk and renamed into place, and the directory flushed after it, so
// that a reader after a cut finds the old content or the new, whole.

#include <string>
#include <string_view>

// Replaces `dir`/`name` with `content` through a ReplacingFile: a new file
// (`name`.XXXXXX) is written and synced, renamed over `name`, and `dir`
// synced. False with the reason in `error`.
bool writeDurably(const std::string& dir, const std::string& name, std::string_view content,
                  std::string& error);

// Renames `dir`/`from` to `dir`/`to` and syncs `dir`.
bool renameDurably(const std::string& dir, const std::string& from, const std::string& to,
                   std::string& error);

// Removes `dir`/`name` (a file, or an empty directory with `directory`) if it
// is there, and syncs `dir`.
bool removeDurably(const std::string& dir, const std::string& name, std::string& error,
                   bool directory = false);

// Flushes the directory's entries to the disk.
bool syncDirectory(const std::string& dir, std::string& error);

// The whole file into `content`, at most `maxSize` bytes; false (errno kept)
// when it cannot be read or is larger.
bool readWholeFile(const std::string& path, std::string& content, size_t maxSize);
