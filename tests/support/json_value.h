/*
 * Recursive descent over one text turns it into a tree of JsonValue nodes that own copies of what
 * they hold. parseJson makes a parser for a single call of parseDocument, which skips space and
 * hands over to parseValue; that picks a branch by the next character, and arrays and objects call
 * it again for their elements. The methods share the position at_, which moves forward only, and
 * the first error message. A false result travels straight up to parseDocument, which adds the
 * offset where reading stopped.
 */
#pragma once

// A small strict JSON reader for the tests: RFC 8259 values, no extensions
// (no comments, no trailing commas, no leading zeros, no lone surrogates),
// whitespace only where the grammar allows it. Enough to take apart what the
// tool writes and to refuse anything that a real JSON reader would refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One node of the tree; kind tells which of the other fields carries the value, and the rest keep
// their defaults.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string number;  // as written, for exact comparison
  std::string text;    // String: decoded to UTF-8
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in order; keys unique

  // An object's member by key; nullptr when absent or not an object.
  const JsonValue* find(const std::string& key) const {
    // Members are searched in order. A value of another kind has none, so it falls through to
    // nullptr. The pointer leads into this value and ends with it or when its members change.
    for (const auto& [name, value] : members)
      if (name == key)
        return &value;
    return nullptr;
  }
};

// Good for one document: position and error are not reset between calls.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // The one value that `text` holds, whitespace around it allowed; nullopt
  // with `error` set when it is not exactly one valid JSON value.
  std::optional<JsonValue> parseDocument(std::string& error) {
    JsonValue value;
    skipSpace();
    // The comma expression runs only after a value was read: it skips the space behind it, then
    // demands the end of the text. "1 2" reads 1, stops at offset 2 and fails.
    if (!parseValue(value, 0) || (skipSpace(), at_ != text_.size())) {
      // No message yet means that the value itself was good and something follows it.
      if (error_.empty())
        error_ = "trailing characters";
      error = error_ + " at offset " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  // Bounds the recursion, and with it the stack. The outermost value has depth 0, so depth 64 is
  // still accepted and 65 is refused.
  static constexpr int kMaxDepth = 64;

  // Keeps the first message, the one nearest the cause, and returns false so that callers can fail
  // in one statement.
  bool fail(const char* why) {
    if (error_.empty())
      error_ = why;
    return false;
  }
  bool atEnd() const { return at_ >= text_.size(); }
  // The end reads as '\0', which matches no token, so callers can look ahead without a bounds
  // check of their own.
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++at_;
  }
  bool literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off "tru" compares unequal instead
    // of reading too far.
    if (text_.substr(at_, word.size()) != word)
      return fail("unknown literal");
    at_ += word.size();
    return true;
  }

  bool parseValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth)
      return fail("nested too deeply");
    switch (peek()) {
      case 'n':
        value.kind = JsonValue::Kind::Null;
        return literal("null");
      case 't':
        value.kind = JsonValue::Kind::Bool;
        value.boolean = true;
        return literal("true");
      case 'f':
        value.kind = JsonValue::Kind::Bool;
        return literal("false");
      case '"':
        value.kind = JsonValue::Kind::String;
        return parseString(value.text);
      case '[':
        value.kind = JsonValue::Kind::Array;
        return parseArray(value, depth);
      case '{':
        value.kind = JsonValue::Kind::Object;
        return parseObject(value, depth);
      // Whatever starts no other value lands here, the end of the text included; parseNumber then
      // refuses it with "digit expected".
      default:
        value.kind = JsonValue::Kind::Number;
        return parseNumber(value.number);
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (!isDigit(peek()))
      return fail("digit expected");
    while (isDigit(peek()))
      ++at_;
    return true;
  }

  bool parseNumber(std::string& number) {
    const size_t start = at_;
    if (peek() == '-')
      ++at_;
    // A first 0 must stand alone: "0.5" and "-0" pass, "01" fails at offset 1.
    if (peek() == '0') {
      ++at_;
      if (isDigit(peek()))
        return fail("leading zero");
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      // At least one digit has to follow the point, and likewise the exponent sign below, so "1."
      // and "1e+" fail.
      if (!digits())
        return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-')
        ++at_;
      if (!digits())
        return false;
    }
    number = std::string(text_.substr(start, at_ - start));
    return true;
  }

  // Four hex digits of either case, first one highest: "00E9" gives 0xE9. On a bad digit at_ stays
  // on it, so the reported offset names it.
  bool hex4(uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const char c = peek();
      unit <<= 4;
      if (isDigit(c))
        unit |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fail("bad \\u escape");
    }
    return true;
  }

  // The lead byte tells the length, and each following byte carries six bits: 0xE9 becomes C3 A9,
  // 0x20AC becomes E2 82 AC. Surrogates must be combined or refused before this call.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Starts behind the backslash, which parseString has consumed.
  bool parseEscape(std::string& out) {
    const char c = peek();
    ++at_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("unknown escape");
    }
    uint32_t unit = 0;
    if (!hex4(unit))
      return false;
    // A low half may only come second, where the branch below reads it; met first, it has no
    // partner.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return fail("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (text_.substr(at_, 2) != "\\u")
        return fail("lone high surrogate");
      at_ += 2;
      if (!hex4(low))
        return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail("lone high surrogate");
      // Each half carries ten bits above 0x10000. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }

  bool parseString(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      // Tested before peek, whose '\0' for the end would otherwise be reported as a control
      // character.
      if (atEnd())
        return fail("unterminated string");
      // Unsigned, because where char is signed the bytes of UTF-8 text from 0x80 up would be
      // negative and fail the test against 0x20.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20)
        return fail("control character in a string");
      ++at_;
      if (c == '\\') {
        if (!parseEscape(out))
          return false;
      } else {
        out += static_cast<char>(c);
      }
    }
  }

  bool parseArray(JsonValue& value, int depth) {
    ++at_;
    skipSpace();
    // An empty array is recognised only here. After a comma the loop demands a value, so "[1,]"
    // fails.
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      JsonValue item;
      if (!parseValue(item, depth + 1))
        return false;
      value.items.push_back(std::move(item));
      skipSpace();
      if (peek() == ']') {
        ++at_;
        return true;
      }
      if (peek() != ',')
        return fail("',' or ']' expected");
      ++at_;
    }
  }

  bool parseObject(JsonValue& value, int depth) {
    ++at_;
    skipSpace();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (peek() != '"')
        return fail("member name expected");
      std::string name;
      if (!parseString(name))
        return false;
      if (value.find(name) != nullptr)
        return fail("duplicate member name");
      skipSpace();
      if (peek() != ':')
        return fail("':' expected");
      ++at_;
      skipSpace();
      JsonValue member;
      if (!parseValue(member, depth + 1))
        return false;
      value.members.emplace_back(std::move(name), std::move(member));
      skipSpace();
      if (peek() == '}') {
        ++at_;
        return true;
      }
      if (peek() != ',')
        return fail("',' or '}' expected");
      ++at_;
    }
  }

  // A view, not a copy: the caller's text must outlive the parser, though not the values it
  // returns.
  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

inline std::optional<JsonValue> parseJson(std::string_view text, std::string& error) {
  return JsonParser(text).parseDocument(error);
}

}  // namespace testing_support
