#include "keeper/keeper_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "keeper/durable_file.h"
#include "sysio/file_helpers.h"
#include "sysio/replacing_file.h"
#include "sysio/unique_fd.h"

namespace {

using namespace keeper_files;

constexpr size_t kMaxSmallFile = 4096;
constexpr const char* kCommittedFiles[] = {kHex, kName, kChecksum, kVersion};
// Written whole through a new file of their own, the tool's result among
// them: a cut leaves that new file behind.
constexpr const char* kReplacedFiles[] = {kMark, kIncomingHex, kResult};
// What an earlier keeper named their new files.
constexpr const char* kEarlierSuffix = ".tmp";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A one-line file's text without its newline; empty when there is none.
std::string firstLine(const std::string& path) {
  std::string text;
  if (!readWholeFile(path, text, kMaxSmallFile))
    return "";
  return text.substr(0, text.find('\n'));
}

// Whether the file's bytes can be read (a directory in its place cannot).
bool readable(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char byte = 0;
  return fd.isOpen() && read(fd.get(), &byte, 1) >= 0;
}

// A committed file: the pending commit's copy while there is one.
std::string committedPath(const std::string& dir, const char* name) {
  const std::string pending = dir + "/" + kCommitDir + "/" + name;
  return exists(pending) ? pending : dir + "/" + name;
}

const char* stageName(MarkStage stage) {
  switch (stage) {
    case MarkStage::Flashing:
      return "flashing";
    case MarkStage::Flashed:
      return "flashed";
    case MarkStage::RollingBack:
      return "rolling-back";
  }
  return "flashing";
}

bool failed(std::string& error, const std::string& what) {
  error = what + ": " + strerror(errno);
  return false;
}

// Moves a complete commit into place. A file already moved is no longer in
// commit/, so a run cut short is finished by the next one; the mark goes
// before commit/ does, so that a reader never sees it without the commit.
bool finishCommit(const std::string& dir, std::string& finished, std::string& error) {
  const std::string commitDir = dir + "/" + kCommitDir;
  if (!exists(commitDir))
    return true;
  finished = firstLine(committedPath(dir, kName));
  for (const char* name : kCommittedFiles) {
    const std::string from = commitDir + "/" + name;
    if (exists(from) && rename(from.c_str(), (dir + "/" + name).c_str()) != 0)
      return failed(error, "cannot move " + from + " into place");
  }
  return syncDirectory(dir, error) && removeMark(dir, error) &&
         removeDurably(dir, kCommitDir, error, true);
}

// Removes a directory of plain files (or a file in its place).
bool removeTree(const std::string& dir, const std::string& name, std::string& error) {
  const std::string path = dir + "/" + name;
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr && errno == ENOTDIR)
    return removeDurably(dir, name, error);
  if (listing == nullptr)
    return errno == ENOENT || failed(error, "cannot read " + path);
  std::vector<std::string> entries;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view entryName = entry->d_name;
    if (entryName != "." && entryName != "..")
      entries.emplace_back(entryName);
  }
  closedir(listing);
  for (const std::string& entry : entries) {
    const std::string entryPath = joinPath(path, entry);
    if (unlink(entryPath.c_str()) != 0 && errno != ENOENT)
      return failed(error, "cannot remove " + entryPath);
  }
  return removeDurably(dir, name, error, true);
}

// A command's leftovers: the new files of replacements cut short, the
// incoming copy and the tool's result.
bool isScratch(std::string_view name) {
  if (name == kIncomingHex || name == kResult)
    return true;
  for (const char* replaced : kReplacedFiles)
    if (isNewFileNameFor(name, replaced) || name == std::string(replaced) + kEarlierSuffix)
      return true;
  return false;
}

bool removeScratch(const std::string& dir, std::string& error) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr)
    return errno == ENOENT || failed(error, "cannot read " + dir);
  std::vector<std::string> scratch;
  while (const dirent* entry = readdir(listing))
    if (isScratch(entry->d_name))
      scratch.emplace_back(entry->d_name);
  closedir(listing);
  for (const std::string& name : scratch)
    if (!removeDurably(dir, name, error))
      return false;
  return true;
}

}  // namespace

StateView readState(const std::string& dir) {
  StateView view;
  for (const char* file : kCommittedFiles) {
    const std::string path = committedPath(dir, file);
    if (exists(path) && !readable(path) && view.unreadable.empty())
      view.unreadable = path;
  }
  const std::string name = firstLine(committedPath(dir, kName));
  if (!name.empty()) {
    view.committed = Firmware{.name = name,
                              .version = firstLine(committedPath(dir, kVersion)),
                              .checksum = firstLine(committedPath(dir, kChecksum)),
                              .file = committedPath(dir, kHex)};
  }
  // A pending commit removes the mark.
  if (exists(dir + "/" + kCommitDir))
    return view;
  const std::string markPath = dir + "/" + kMark;
  if (!exists(markPath))
    return view;
  Mark mark;
  if (readWholeFile(markPath, view.markText, kMaxSmallFile) && parseMark(view.markText, mark))
    view.mark = mark;
  else
    view.markUnreadable = true;
  return view;
}

std::string formatMark(const Mark& mark) {
  return "name=" + mark.name + "\nversion=" + mark.version + "\nchecksum=" + mark.checksum +
         "\nstage=" + stageName(mark.stage) +
         "\nchip_answered=" + (mark.chipAnswered ? "yes" : "no") + "\n";
}

bool parseMark(std::string_view text, Mark& mark) {
  mark = Mark{};
  if (!text.starts_with("name=")) {
    // The shell module's mark: the name on one line, a flash that may have begun.
    mark.name = text.substr(0, text.find('\n'));
    return !mark.name.empty();
  }
  bool staged = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos)
      return false;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return false;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "name") {
      mark.name = value;
    } else if (key == "version") {
      mark.version = value;
    } else if (key == "checksum") {
      mark.checksum = value;
    } else if (key == "stage") {
      staged = true;
      if (value == "flashed")
        mark.stage = MarkStage::Flashed;
      else if (value == "rolling-back")
        mark.stage = MarkStage::RollingBack;
      else if (value != "flashing")
        return false;
    } else if (key == "chip_answered") {
      mark.chipAnswered = value != "no";
    }
  }
  return !mark.name.empty() && staged;
}

bool tidyState(const std::string& dir, std::string& finished, std::string& error) {
  finished.clear();
  return finishCommit(dir, finished, error) && removeTree(dir, kNewCommitDir, error) &&
         removeScratch(dir, error);
}

bool writeMark(const std::string& dir, const Mark& mark, std::string& error) {
  return writeDurably(dir, kMark, formatMark(mark), error);
}

bool restoreMark(const std::string& dir, const std::string& text, std::string& error) {
  if (text.empty())
    return removeDurably(dir, kMark, error);
  return writeDurably(dir, kMark, text, error);
}

bool removeMark(const std::string& dir, std::string& error) {
  return removeDurably(dir, kMark, error) && removeDurably(dir, kInstalledHex, error);
}

bool recordCommit(const std::string& dir, const Mark& mark, const std::string& hexText,
                  std::string& error) {
  const std::string newDir = dir + "/" + kNewCommitDir;
  if (!removeTree(dir, kNewCommitDir, error))
    return false;
  if (mkdir(newDir.c_str(), 0755) != 0)
    return failed(error, "cannot make " + newDir);
  if (!writeDurably(newDir, kHex, hexText, error) ||
      !writeDurably(newDir, kName, mark.name + "\n", error) ||
      !writeDurably(newDir, kChecksum, mark.checksum + "\n", error) ||
      !writeDurably(newDir, kVersion, mark.version.empty() ? "" : mark.version + "\n", error) ||
      !syncDirectory(dir, error))
    return false;
  std::string finished;
  return renameDurably(dir, kNewCommitDir, kCommitDir, error) && finishCommit(dir, finished, error);
}
