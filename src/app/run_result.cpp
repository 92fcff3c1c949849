/*
 * Turns the end of a run into one line of JSON and delivers it to the path the user named.
 * prepareRunResult has to come first: it clears the path and fills the ResultFile, either with a
 * newly created file or with the mark of a FIFO, and writeRunResult later relies on that choice.
 * In between, the run fills a RunRecord, from which runOutcome picks the outcome and
 * formatRunResult builds the text. Paths from the command line pass through jsonString, so
 * arbitrary bytes in a file name still give valid JSON.
 */
#include "app/run_result.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "console/message.h"
#include "console/quoted_text.h"
#include "image/image_writer.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr size_t kEscapeTextSize = 8;
// Two quotes, 0x and eight digits make 12 characters, 13 with the NUL.
constexpr size_t kChecksumTextSize = 16;
constexpr const char* kReplacement = "\\ufffd";
constexpr const char* kCannotWrite = ": the result cannot be written";
constexpr mode_t kResultMode = 0666;  // less the umask, as any new file
// Taken on the disk at the start: a result with long paths still fits.
constexpr size_t kResultRoom = 1024;

const char* outcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Flashed:
      return "flashed";
    case RunOutcome::Checked:
      return "checked";
    case RunOutcome::Read:
      return "read";
    case RunOutcome::Verified:
      return "verified";
    case RunOutcome::Refused:
      return "refused";
    case RunOutcome::Failed:
      return "failed";
    case RunOutcome::Cancelled:
      return "cancelled";
  }
  return "failed";
}

RunOutcome successOf(CommandAction action) {
  switch (action) {
    case CommandAction::Check:
      return RunOutcome::Checked;
    case CommandAction::ReadChip:
      return RunOutcome::Read;
    case CommandAction::Verify:
      return RunOutcome::Verified;
    default:
      return RunOutcome::Flashed;
  }
}

// The length of the well-formed UTF-8 sequence at the start of `text`; 0
// when it is not one (overlong forms and surrogates included).
size_t utf8Length(std::string_view text) {
  // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
  // compare as negative.
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte alone decides the special cases: E0 80 80 would be overlong, so E0 needs at
    // least A0, and ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF, the last code point.
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text is refused before any
  // byte past it is read.
  if (text.size() < length || byte(1) < low || byte(1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF)
      return 0;
  return length;
}

std::string jsonStringOrNull(const char* text) {
  return text == nullptr ? "null" : jsonString(text);
}

}  // namespace

RunOutcome runOutcome(CommandAction action, bool succeeded, bool cancelled,
                      const RunRecord& record) {
  // Success is tested before cancellation: a signal that arrives once all the work is done does
  // not turn a finished flash into a cancelled one.
  if (succeeded)
    return successOf(action);
  if (cancelled)
    return RunOutcome::Cancelled;
  return record.boardTouched ? RunOutcome::Failed : RunOutcome::Refused;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[kEscapeTextSize];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c >= 0x80) {
      const size_t length = utf8Length(text.substr(i));
      if (length == 0) {
        out += kReplacement;
        // Only one byte is skipped, so that a valid character right after a broken sequence
        // survives: E2 82 41 gives two replacements and then "A".
        ++i;
        continue;
      }
      out.append(text.substr(i, length));
      i += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string formatRunResult(RunOutcome outcome, const RunRecord& record, int64_t durationMs) {
  std::string checksum = "null";
  if (record.imageChecksum) {
    char text[kChecksumTextSize];
    snprintf(text, sizeof text, "\"0x%08X\"", static_cast<unsigned>(*record.imageChecksum));
    checksum = text;
  }
  // A sector kept by the first pass may be erased by a later one. Masking with sectorsErased then
  // counts it as erased only: with 0 to 3 skipped and 2 erased later, sectors_skipped is 3.
  return std::string("{\"outcome\":\"") + outcomeName(outcome) +
         "\",\"flash_may_have_changed\":" + (record.eraseSent ? "true" : "false") +
         ",\"hex_file\":" + jsonStringOrNull(record.hexFile) + ",\"image_checksum\":" + checksum +
         ",\"tty\":" + jsonStringOrNull(record.ttyPath) +
         ",\"sectors_erased\":" + std::to_string(record.sectorsErased.count()) +
         ",\"sectors_programmed\":" + std::to_string(record.sectorsProgrammed.count()) +
         ",\"sectors_skipped\":" +
         std::to_string((record.sectorsSkipped & ~record.sectorsErased).count()) +
         ",\"retries\":{\"pass\":" + std::to_string(record.passRetries) +
         ",\"sector\":" + std::to_string(record.sectorRetries) +
         ",\"restart\":" + std::to_string(record.restartRetries) +
         "},\"duration_ms\":" + std::to_string(durationMs) +
         ",\"chip_answered\":" + (record.chipAnswered ? "true" : "false") +
         ",\"crc_checks_failed\":" + std::to_string(record.crcChecksFailed) + "}\n";
}

bool prepareRunResult(Console& console, const char* path, const char* hexFile, ResultFile& result) {
  result.path = path;
  std::string refusal;
  struct stat existing {};
  if (stat(path, &existing) == 0)
    refusal = targetRefusal(existing, hexFile, "the result");
  // lstat looks at the name itself where stat followed it, so a symbolic link is seen as a link
  // and unlink removes just that.
  struct stat named {};
  const bool exists = refusal.empty() && lstat(path, &named) == 0;
  int err = 0;
  if (exists && S_ISDIR(named.st_mode)) {
    err = EISDIR;
  } else if (exists && (S_ISREG(named.st_mode) || S_ISLNK(named.st_mode)) && unlink(path) != 0) {
    refusal = ": cannot remove the earlier result";
    appendReason(refusal, errno);
  }
  // A FIFO is neither removed nor replaced, since its reader holds this very one; no new file is
  // created for it.
  result.fifo = exists && S_ISFIFO(named.st_mode);
  if (refusal.empty() && err == 0 && !result.fifo) {
    result.file = ReplacingFile(path, kResultMode, false, kResultRoom);
    err = result.file.error();
  }
  if (err != 0) {
    // Overwrites nothing: err is set only while refusal is still empty.
    refusal = kCannotWrite;
    appendReason(refusal, err);
    refusal += "; nothing was done";
  }
  if (refusal.empty())
    return true;
  printMessage(console, escapedText(path) + refusal + "\n", kStderr);
  return false;
}

bool writeRunResult(Console& console, ResultFile& result, RunOutcome outcome,
                    const RunRecord& record, int64_t durationMs) {
  const std::string text = formatRunResult(outcome, record, durationMs);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  if (result.fifo)
    return writeFifo(console, result.path, bytes);
  if (result.file.commit(bytes))
    return true;
  std::string message = escapedText(result.path) + kCannotWrite;
  appendReason(message, result.file.error());
  // A reader takes a missing result for a flash that may have changed: the
  // one who reads this message need not.
  if (outcome == RunOutcome::Flashed)
    message += "; the chip holds the firmware and passed its check, only the result is missing";
  printMessage(console, message + "\n", kStderr);
  return false;
}
