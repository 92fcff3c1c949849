#pragma once

// What the gateway knows about its chip, in files under one directory
// (/var/lib/uartflash), each change made so that a cut at any point leaves
// the old state or the new:
//   firmware.hex, artifact_name, checksum, version   the committed firmware
//   installing       the mark: a flash may have begun; what is being flashed
//   installing.hex   the installed file once its flash passed, for the commit
//   commit/          a complete commit being moved into place: it stands
//   new/             a commit being written: incomplete, thrown away
// installing-new.hex, result.json and the new file of a replacement of any
// of installing, installing-new.hex and result.json (NAME.XXXXXX, or
// NAME.tmp from an earlier keeper) are scratch of a command cut short.

#include <optional>
#include <string>
#include <string_view>

namespace keeper_files {
inline constexpr const char* kHex = "firmware.hex";
inline constexpr const char* kName = "artifact_name";
inline constexpr const char* kChecksum = "checksum";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kMark = "installing";
inline constexpr const char* kInstalledHex = "installing.hex";
inline constexpr const char* kIncomingHex = "installing-new.hex";
inline constexpr const char* kResult = "result.json";
inline constexpr const char* kCommitDir = "commit";
inline constexpr const char* kNewCommitDir = "new";
}  // namespace keeper_files

struct Firmware {
  std::string name{};
  std::string version{};   // empty: none given
  std::string checksum{};  // "0x" and eight upper-case hex digits
  std::string file{};      // the HEX file
};

enum class MarkStage {
  Flashing,     // an install's flash may have begun
  Flashed,      // the install's flash passed the chip's check; installing.hex is its file
  RollingBack,  // a flash of the way back may have begun
};

// The in-progress mark.
struct Mark {
  std::string name{};  // what the install flashes
  std::string version{};
  std::string checksum{};
  MarkStage stage = MarkStage::Flashing;
  bool chipAnswered = true;  // false: the last flash met a chip that did not answer
};

struct StateView {
  std::optional<Firmware> committed;  // a pending commit counts as done
  std::optional<Mark> mark;           // none while a commit is pending
  bool markUnreadable = false;        // a mark is there that cannot be read: nothing is known
  std::string unreadable{};           // a committed file that is there but cannot be read
  std::string markText{};             // the mark file as it is, to put it back
};

// The state as the files give it; changes nothing.
StateView readState(const std::string& dir);

std::string formatMark(const Mark& mark);
// Also the mark of the earlier shell module: one line, the name.
bool parseMark(std::string_view text, Mark& mark);

// Finishes a commit that was cut short and throws away what cut commands
// left; `finished` names the firmware whose commit it finished.
bool tidyState(const std::string& dir, std::string& finished, std::string& error);

bool writeMark(const std::string& dir, const Mark& mark, std::string& error);
// The mark back as `text` was, or gone when `text` is empty.
bool restoreMark(const std::string& dir, const std::string& text, std::string& error);
// The mark and the installed file go: the chip holds the way back.
bool removeMark(const std::string& dir, std::string& error);

// The passed install becomes the committed firmware, in one step for a
// reader: written into new/, renamed to commit/, then moved into place.
// `hexText` is the installed file's content.
bool recordCommit(const std::string& dir, const Mark& mark, const std::string& hexText,
                  std::string& error);
