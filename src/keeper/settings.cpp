/*
 * Turns KEY=VALUE text into a Settings and stops at the first entry it cannot accept, with a
 * message that names file and line. Text goes from readSettings, which loads the file under a size
 * cap, to parseSettings, which turns carriage returns away, and on to a SettingsReader that walks
 * it once. The reader's helpers share a position, a line counter and a reason: a helper that
 * refuses the text sets the reason and returns false, and `read` builds the message. splitWords
 * stands apart and cuts an already parsed value into words.
 */
#include "keeper/settings.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "console/quoted_text.h"
#include "keeper/durable_file.h"

namespace {

// Far more than any settings file needs; a larger one is not ours.
constexpr size_t kMaxSettingsSize = 65536;
constexpr std::string_view kYes = "yes";
constexpr std::string_view kNo = "no";

enum class Key { Tty, Reset, Options, BeforeFlash, AfterFlash, FactoryFirmware, AllowNoRollback };

// A row's index here is also its index in `setOn`. A new setting needs a row, a Key, a case in
// `apply` and a mention in the unknown-setting message.
constexpr struct {
  std::string_view name;
  Key key;
} kKeys[] = {
    {"UARTFLASH_TTY", Key::Tty},
    {"UARTFLASH_RESET", Key::Reset},
    {"UARTFLASH_OPTIONS", Key::Options},
    {"BEFORE_FLASH", Key::BeforeFlash},
    {"AFTER_FLASH", Key::AfterFlash},
    {"FACTORY_FIRMWARE", Key::FactoryFirmware},
    {"ALLOW_NO_ROLLBACK", Key::AllowNoRollback},
};
constexpr size_t kKeyCount = std::size(kKeys);

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isNameStart(char c) {
  // Plain ASCII ranges rather than isalpha, so the locale has no say in what a name may hold.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// The characters a backslash escapes inside double quotes; before any other
// it stands for itself, as in systemd.
bool escapedInDoubleQuotes(char c) {
  return c == '"' || c == '\\' || c == '`' || c == '$';
}

// Reads the text one assignment at a time, counting lines for messages.
class SettingsReader {
 public:
  // Keeps a view and a reference, not copies, so text and file name must outlive the reader.
  SettingsReader(std::string_view text, const std::string& fileName)
      : text_(text), fileName_(fileName) {}

  bool read(Settings& settings, std::string& error) {
    // The line where each setting was first given; 0 can mean "not yet" because lines count from
    // 1.
    std::array<int, kKeyCount> setOn{};
    while (at_ < text_.size()) {
      while (at_ < text_.size() && isBlank(text_[at_]))
        ++at_;
      if (at_ == text_.size())
        break;
      const char c = text_[at_];
      // Comments and values stop in front of their newline, so it is counted here and not twice.
      if (c == '\n') {
        nextLine();
        continue;
      }
      if (c == '#' || c == ';') {
        if (!skipComment())
          return fail(error);
        continue;
      }
      // A value may run over several lines; complaints about the entry as a whole go back to the
      // line where it began.
      const int entryLine = line_;
      std::string key;
      std::string value;
      if (!readKey(key) || !readValue(value))
        return fail(error);
      size_t row = 0;
      while (row < kKeyCount && kKeys[row].name != key)
        ++row;
      if (row == kKeyCount) {
        why_ = "unknown setting " + inQuotes(key) +
               " (the settings are UARTFLASH_TTY, "
               "UARTFLASH_RESET, UARTFLASH_OPTIONS, BEFORE_FLASH, AFTER_FLASH, FACTORY_FIRMWARE "
               "and ALLOW_NO_ROLLBACK)";
        line_ = entryLine;
        return fail(error);
      }
      // Refused even when both values are equal or the first was empty.
      if (setOn[row] != 0) {
        why_ = key + " is set again (first on line " + std::to_string(setOn[row]) + ")";
        line_ = entryLine;
        return fail(error);
      }
      setOn[row] = entryLine;
      if (!apply(kKeys[row].key, key, value, settings)) {
        line_ = entryLine;
        return fail(error);
      }
    }
    return true;
  }

 private:
  bool fail(std::string& error) const {
    error = fileName_ + ":" + std::to_string(line_) + ": " + why_;
    return false;
  }

  // Call only with the position on a newline, so that counter and position stay in step.
  void nextLine() {
    ++line_;
    ++at_;
  }

  // A comment runs to the end of its line; systemd runs one that ends with a
  // backslash on into the next line, which would hide a setting.
  bool skipComment() {
    while (at_ < text_.size() && text_[at_] != '\n')
      ++at_;
    // The position is just past the comment's last character. A blank after the backslash makes
    // the comment acceptable, since the backslash is then no longer last.
    if (at_ > 0 && text_[at_ - 1] == '\\') {
      why_ = "a comment that ends with a backslash hides the next line: remove the backslash";
      return false;
    }
    return true;
  }

  bool readKey(std::string& key) {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '=' && text_[at_] != '\n')
      ++at_;
    std::string_view word = text_.substr(start, at_ - start);
    // Blanks before the '=' are dropped, so `KEY = x` reads as KEY.
    while (!word.empty() && isBlank(word.back()))
      word.remove_suffix(1);
    // Tested before the name check, which would refuse the inner blank with a less helpful
    // message.
    if (word.starts_with("export ")) {
      why_ = "\"export\" is shell, not a setting: write KEY=VALUE";
      return false;
    }
    if (at_ == text_.size() || text_[at_] != '=') {
      why_ = "not a setting (KEY=VALUE) nor a comment: " + inQuotes(std::string(word));
      return false;
    }
    // An empty word, as in `=x`, is caught here before front() could be called on it.
    bool valid = !word.empty() && isNameStart(word.front());
    for (char c : word)
      valid = valid && isNameChar(c);
    if (!valid) {
      why_ = inQuotes(std::string(word)) + " is not a setting's name";
      return false;
    }
    key = word;
    ++at_;  // the '='
    return true;
  }

  // The value up to the end of its line: unquoted text (inner blanks kept,
  // trailing ones dropped), single-quoted text taken as it is, double-quoted
  // text with its backslash escapes, in any sequence without blanks between
  // them; a backslash before the line's end continues the value.
  bool readValue(std::string& value) {
    while (at_ < text_.size() && isBlank(text_[at_]))
      ++at_;
    size_t kept = 0;  // the length that trailing blanks are cut back to
    bool afterQuote = false;
    while (at_ < text_.size() && text_[at_] != '\n') {
      const char c = text_[at_];
      // After a closing quote, blanks may only lead to the line's end: `"a" b` is refused, while
      // `"a"b` gives ab.
      if (afterQuote && isBlank(c)) {
        while (at_ < text_.size() && isBlank(text_[at_]))
          ++at_;
        if (at_ < text_.size() && text_[at_] != '\n') {
          why_ = "text after the closing quote: quote the whole value";
          return false;
        }
        break;
      }
      afterQuote = false;
      if (c == '\'' || c == '"') {
        if (!readQuoted(value))
          return false;
        // Whatever came out of quotes is kept in full, trailing blanks included.
        kept = value.size();
        afterQuote = true;
        continue;
      }
      // The escaped character is taken literally. `c` still holds the backslash afterwards, which
      // is how an escaped blank at the end counts as kept.
      if (c == '\\') {
        ++at_;
        if (at_ == text_.size()) {
          why_ = "the file ends after a backslash";
          return false;
        }
        // Backslash and newline both vanish; blanks that start the next line become part of the
        // value.
        if (text_[at_] == '\n') {
          nextLine();
          continue;
        }
      }
      if (!plainCharacter(text_[at_]))
        return false;
      value += text_[at_++];
      if (!isBlank(value.back()) || c == '\\')
        kept = value.size();
    }
    value.resize(kept);
    return true;
  }

  bool readQuoted(std::string& value) {
    const char quote = text_[at_++];
    // Remembered because an unclosed quote runs to the end of the text, and that line would not
    // help to find it.
    const int opened = line_;
    while (at_ < text_.size() && text_[at_] != quote) {
      char c = text_[at_];
      // Within single quotes a backslash is an ordinary character, so `'a\'` is a complete value.
      if (quote == '"' && c == '\\' && at_ + 1 < text_.size()) {
        const char next = text_[at_ + 1];
        if (next == '\n') {
          at_ += 2;
          ++line_;
          continue;
        }
        // `"\$"` gives a plain dollar sign; `"\n"` keeps both characters, because the position
        // then advances past the backslash alone.
        if (escapedInDoubleQuotes(next)) {
          c = next;
          ++at_;
        }
      }
      // A bare newline inside quotes belongs to the value, but the line still has to be counted.
      if (c == '\n') {
        ++line_;
      } else if (!plainCharacter(c)) {
        return false;
      }
      value += c;
      ++at_;
    }
    if (at_ == text_.size()) {
      line_ = opened;
      why_ = std::string("the ") + (quote == '"' ? "double" : "single") +
             " quote opened here is never closed";
      return false;
    }
    ++at_;
    return true;
  }

  bool plainCharacter(char c) {
    // The cast keeps bytes from 0x80 up, such as UTF-8 text, from comparing as negative numbers
    // and being refused.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      why_ = "a control character in the value";
      return false;
    }
    return true;
  }

  bool apply(Key key, const std::string& name, const std::string& value, Settings& settings) {
    // These name one thing each; a second word would change what the tool does.
    const bool oneWord = key == Key::Tty || key == Key::Reset || key == Key::FactoryFirmware;
    // Newlines are searched for too, since quotes can bring them into a value. An empty value
    // passes here.
    if (oneWord && value.find_first_of(" \t\n") != std::string::npos) {
      why_ = name + " holds more than one word: " + inQuotes(value);
      return false;
    }
    switch (key) {
      case Key::Tty:
        settings.tty = value;
        break;
      case Key::Reset:
        settings.reset = value;
        break;
      case Key::Options:
        settings.options = value;
        break;
      case Key::BeforeFlash:
        settings.beforeFlash = value;
        break;
      case Key::AfterFlash:
        settings.afterFlash = value;
        break;
      case Key::FactoryFirmware:
        settings.factoryFirmware = value;
        break;
      case Key::AllowNoRollback:
        // The match is exact, so `Yes` is refused; an empty value counts as no.
        if (value != kYes && value != kNo && !value.empty()) {
          why_ = name + " needs yes or no, not " + inQuotes(value);
          return false;
        }
        settings.allowNoRollback = value == kYes;
        break;
    }
    return true;
  }

  std::string_view text_;
  const std::string& fileName_;
  size_t at_ = 0;
  int line_ = 1;
  std::string why_;
};

}  // namespace

bool parseSettings(std::string_view text, const std::string& fileName, Settings& settings,
                   std::string& error) {
  // Clears values from an earlier read. After a failure the entries before the bad one remain set.
  settings = Settings{};
  // Found first, for the whole file: a CR hides inside blanks and comments too.
  if (const size_t cr = text.find('\r'); cr != std::string_view::npos) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(cr), '\n');
    error = fileName + ":" + std::to_string(line) +
            ": a carriage return (DOS line ends): save the file with Unix line ends";
    return false;
  }
  return SettingsReader(text, fileName).read(settings, error);
}

bool readSettings(const std::string& path, Settings& settings, std::string& error) {
  std::string text;
  if (!readWholeFile(path, text, kMaxSettingsSize)) {
    error =
        path + ": cannot be read: " + strerror(errno) +
        (errno == ENOENT ? " (the settings: UARTFLASH_TTY and UARTFLASH_RESET are required)" : "");
    return false;
  }
  return parseSettings(text, path, settings, error);
}

// Quotes mean nothing here, so a word cannot contain a blank.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (isBlank(text[at]) || text[at] == '\n'))
      ++at;
    const size_t start = at;
    while (at < text.size() && !isBlank(text[at]) && text[at] != '\n')
      ++at;
    // After trailing blanks `at` equals `start`, and no empty word is added.
    if (at > start)
      words.emplace_back(text.substr(start, at - start));
  }
  return words;
}
