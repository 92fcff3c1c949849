/*
 * Builds the argument list for one flash and accepts it only if the tool's own command-line parser
 * reads it as exactly that flash. toolArguments parses twice: first the keeper's own words, so
 * that a refusal can be pinned on the reset setting, then the same words with the user's options
 * in between. The second result is compared with what the keeper put in, which catches options
 * that are valid but override it. Parsed owns the words that each parser result points into.
 */
#include "keeper/tool_command.h"

#include <algorithm>

#include "app/command_line.h"
#include "console/quoted_text.h"

namespace {

constexpr const char* kToolName = "uartflash";

// The tool's parser over `args`, with the tool's name in front; `line`
// points into `storage`.
struct Parsed {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  CommandLine line;
};

// Pointers are collected only after the name has been inserted, because that insertion moves the
// strings. `storage` must not change afterwards, or `argv` and `line` would dangle.
void parse(Parsed& parsed, std::vector<std::string> args) {
  parsed.storage = std::move(args);
  parsed.storage.insert(parsed.storage.begin(), kToolName);
  parsed.argv.clear();
  for (std::string& word : parsed.storage)
    parsed.argv.push_back(word.data());
  // Ends the array as main's argv ends; the count passed on leaves it out.
  parsed.argv.push_back(nullptr);
  parsed.line = parseCommandLine(static_cast<int>(parsed.storage.size()), parsed.argv.data());
}

// Whether `text` points at word `index` of `parsed` (counting after the name).
bool isWord(const Parsed& parsed, const char* text, size_t index) {
  return text != nullptr && index + 1 < parsed.storage.size() &&
         text == parsed.storage[index + 1].data();
}

bool sameResetLine(const ResetLineChoice& a, const ResetLineChoice& b) {
  return a.kind == b.kind && a.gpio == b.gpio && a.line.chipPath == b.line.chipPath &&
         a.line.offset == b.line.offset && a.line.name == b.line.name;
}

bool isSysfsNumber(const std::string& text) {
  // all_of is true for an empty range, hence the separate test for empty text.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// `args` is written only on success; on every refusal it keeps what the caller had.
bool toolArguments(const Settings& settings, const std::string& settingsFile,
                   const FlashRequest& request, std::vector<std::string>& args,
                   std::string& error) {
  if (settings.tty.empty()) {
    error =
        "UARTFLASH_TTY is not set in " + settingsFile + ": the tty wired to the chip is required";
    return false;
  }
  if (settings.reset.empty()) {
    error = "UARTFLASH_RESET is not set in " + settingsFile + ": the chip's reset line is required";
    return false;
  }
  // The order matters: the result file is word 5, and the final check relies on that index. --base
  // goes after it so that the index holds with or without a base.
  std::vector<std::string> fixed = {"--progress=plain",
                                    "--restart",
                                    isSysfsNumber(settings.reset) ? "--reset-gpio" : "--reset-line",
                                    settings.reset,
                                    "--result",
                                    request.resultFile};
  if (!request.baseFile.empty()) {
    fixed.push_back("--base");
    fixed.push_back(request.baseFile);
  }
  // After "--" a file name that starts with a dash is still read as a path.
  const std::vector<std::string> paths = {"--", request.hexFile, settings.tty};

  // The keeper's own part first: what is refused there is the reset line.
  std::vector<std::string> own = fixed;
  own.insert(own.end(), paths.begin(), paths.end());
  Parsed alone;
  parse(alone, own);
  // No user options are in this list yet, so a refusal is put down to the reset setting.
  if (alone.line.action != CommandAction::Flash) {
    error = "UARTFLASH_RESET in " + settingsFile + ": uartflash refuses " +
            inQuotes(settings.reset) + ": " + alone.line.error;
    return false;
  }

  const std::vector<std::string> options = splitWords(settings.options);
  std::vector<std::string> all = fixed;
  all.insert(all.end(), options.begin(), options.end());
  // 6 without a base, 8 with one.
  const size_t firstOption = fixed.size();
  all.insert(all.end(), paths.begin(), paths.end());
  Parsed whole;
  parse(whole, all);
  const std::string where = "UARTFLASH_OPTIONS in " + settingsFile + ": ";
  if (whole.line.action == CommandAction::Reject) {
    // A plain word among the options would be taken for the HEX file: with
    // one path after "--" it shows as the first.
    Parsed onePath;
    // Only the last word, the tty, is dropped, so an index into `all` means the same word here.
    std::vector<std::string> shorter(all.begin(), all.end() - 1);
    parse(onePath, shorter);
    for (size_t i = firstOption; i < firstOption + options.size(); ++i) {
      if (isWord(onePath, onePath.line.hexFile, i)) {
        error = where + inQuotes(all[i]) + " is not an option";
        return false;
      }
    }
    error = where + "uartflash refuses them: " + whole.line.error;
    return false;
  }
  const CommandLine& line = whole.line;
  // The parser accepted the line, but some option turned it into another action.
  if (line.action != CommandAction::Flash) {
    error = where + inQuotes(settings.options) + " makes uartflash do something else than a flash";
    return false;
  }
  // With no base and one option, the list has 6 + 1 + 3 = 10 words: the HEX file is word 8 and the
  // tty word 9.
  const size_t hexIndex = all.size() - 2;
  // An option can be valid and still replace an earlier one, so each value is checked to be the
  // keeper's own. The reset line is compared with the first parse, which saw no user options.
  if (!isWord(whole, line.hexFile, hexIndex) || !isWord(whole, line.ttyPath, hexIndex + 1) ||
      line.progress != ProgressStyle::Plain || !line.restart ||
      !isWord(whole, line.resultFile, 5) || !sameResetLine(line.resetLine, alone.line.resetLine)) {
    error = where + inQuotes(settings.options) +
            " changes what the keeper sets itself (the reset line goes in UARTFLASH_RESET; "
            "progress and the result are the keeper's)";
    return false;
  }
  args = std::move(all);
  return true;
}
