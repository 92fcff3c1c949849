/*
 * Reads the tool's JSON report into a ToolResult, or gives nothing when the text breaks the
 * reader's rules or lacks a required member. ResultReader goes through the text once, and
 * readObject and readValue call each other for nested objects. Top-level members pass through
 * `note`, which picks by name and kind; nested ones are checked for form and dropped. Two flags
 * travel along to record whether the required members were seen, and parseToolResult tests them
 * last.
 */
#include "keeper/tool_result.h"

#include <charconv>

namespace {

// A strict reader of the one object: strings, numbers, literals and nested
// objects, the members that matter kept as text.
class ResultReader {
 public:
  explicit ResultReader(std::string_view text) : text_(text) {}

  // Text after the closing brace fails the read, so two objects in a row are not accepted.
  bool read(ToolResult& result, bool& outcomeSeen, bool& changedSeen) {
    skipBlanks();
    return readObject(&result, outcomeSeen, changedSeen) && atEnd();
  }

 private:
  enum class Kind { String, Number, Literal, Object };
  struct Scalar {
    Kind kind = Kind::Literal;
    std::string text;
  };

  // An object at the reading point; its members are noted in `result` when
  // given (the top level), skipped otherwise.
  bool readObject(ToolResult* result, bool& outcomeSeen, bool& changedSeen) {
    if (!take('{'))
      return false;
    skipBlanks();
    if (take('}'))
      return true;
    // A comma must be followed by another key: `{"a":1,}` fails at readString, which finds no
    // opening quote.
    for (;;) {
      std::string key;
      skipBlanks();
      if (!readString(key))
        return false;
      skipBlanks();
      if (!take(':'))
        return false;
      skipBlanks();
      Scalar value;
      if (!readValue(value))
        return false;
      if (result != nullptr)
        note(*result, key, value, outcomeSeen, changedSeen);
      skipBlanks();
      if (take('}'))
        return true;
      if (!take(','))
        return false;
    }
  }

  // A member of an unexpected kind is ignored like an unknown one and leaves its default in place.
  // If a name is repeated, the last usable value wins.
  static void note(ToolResult& result, const std::string& key, const Scalar& value,
                   bool& outcomeSeen, bool& changedSeen) {
    if (key == "outcome" && value.kind == Kind::String) {
      result.outcome = value.text;
      outcomeSeen = true;
    } else if (key == "flash_may_have_changed" && value.kind == Kind::Literal) {
      result.flashMayHaveChanged = value.text == "true";
      // A null counts as not seen, so the whole result is turned down rather than read as
      // "unchanged".
      changedSeen = value.text != "null";
    } else if (key == "chip_answered" && value.kind == Kind::Literal) {
      result.chipAnswered = value.text == "true";
    } else if (key == "crc_checks_failed" && value.kind == Kind::Number) {
      // from_chars leaves its target alone when the number does not fit an int, so the count then
      // keeps its earlier value.
      std::from_chars(value.text.data(), value.text.data() + value.text.size(),
                      result.crcChecksFailed);
    } else if (key == "image_checksum" && value.kind == Kind::String) {
      result.imageChecksum = value.text;
    }
  }

  bool atEnd() {
    skipBlanks();
    return at_ == text_.size();
  }

  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
      ++at_;
  }

  // Moves on only when the character matches, so callers can try one and then another, as with '}'
  // and ','.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Escapes are kept as written but for \" and \\: the keeper only compares
  // plain ASCII values.
  bool readString(std::string& out) {
    if (!take('"'))
      return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      // The character after a backslash is appended without being looked at as a delimiter, so an
      // escaped quote does not end the string. `a\"b` gives a"b, while `\n` stays a backslash and
      // an n.
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
        ++at_;
        if (text_[at_] != '"' && text_[at_] != '\\')
          out += '\\';
      }
      out += text_[at_++];
    }
    // Fails when the text ran out before the closing quote.
    return take('"');
  }

  bool readValue(Scalar& value) {
    if (at_ >= text_.size())
      return false;
    const char c = text_[at_];
    if (c == '"') {
      value.kind = Kind::String;
      return readString(value.text);
    }
    if (c == '{') {
      value.kind = Kind::Object;
      // Throwaway flags: an `outcome` inside a nested object must not count as the required one.
      bool outcome = false;
      bool changed = false;
      return readObject(nullptr, outcome, changed);
    }
    // Takes a bare word up to a separator and only then decides what it is.
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ' ' &&
           text_[at_] != '\n')
      ++at_;
    value.text = text_.substr(start, at_ - start);
    if (value.text == "true" || value.text == "false" || value.text == "null") {
      value.kind = Kind::Literal;
      return true;
    }
    // The parsed value is not used; it proves that the whole word is an integer that fits 64 bits.
    // `12` passes, while `1.5`, `1e3` and the start of an array fail the entire read.
    int64_t number = 0;
    const auto [end, ec] =
        std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
    value.kind = Kind::Number;
    return ec == std::errc() && end == value.text.data() + value.text.size();
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<ToolResult> parseToolResult(std::string_view text) {
  ToolResult result;
  bool outcomeSeen = false;
  bool changedSeen = false;
  // The flags are needed because a ToolResult has defaults, and a missing member would otherwise
  // look like a reported one.
  if (!ResultReader(text).read(result, outcomeSeen, changedSeen) || !outcomeSeen || !changedSeen)
    return std::nullopt;
  return result;
}
