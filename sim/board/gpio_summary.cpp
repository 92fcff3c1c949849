/*
 * Picks one GPIO's state out of a multi-line text summary. The text is walked line by line, each
 * line is parsed into number, name, consumer, direction and level, and the first line with the
 * wanted number decides the answer. Parsing works on views into the caller's text and copies only
 * the name and consumer.
 */
#include "sim/board/gpio_summary.h"

#include <charconv>

namespace sim {
namespace {

constexpr std::string_view kLinePrefix = "gpio-";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The next blank-separated word of `text`, taken off its front.
std::string_view nextWord(std::string_view& text) {
  // Blank or empty text gives an empty word, which the caller's checks then reject.
  text = trimmed(text);
  const size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

}  // namespace

std::optional<GpioSummaryLine> parseGpioSummaryLine(std::string_view line) {
  line = trimmed(line);
  if (!line.starts_with(kLinePrefix))
    return std::nullopt;
  line.remove_prefix(kLinePrefix.size());
  GpioSummaryLine parsed;
  // Stops at the first non-digit, so "2042 (GPIO22" gives 2042; a number too big for the field is
  // refused.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), parsed.number);
  if (ec != std::errc() || end == line.data())
    return std::nullopt;
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  line = trimmed(line);
  // Names and consumers are cut to 20 characters and padded with blanks;
  // what follows the closing parenthesis has none of its own.
  const size_t close = line.rfind(')');
  if (!line.starts_with('(') || close == std::string_view::npos)
    return std::nullopt;
  const std::string_view fields = line.substr(1, close - 1);
  std::string_view rest = line.substr(close + 1);
  const size_t bar = fields.find('|');
  parsed.name = trimmed(fields.substr(0, bar));
  if (bar == std::string_view::npos)
    return parsed;
  parsed.requested = true;
  parsed.consumer = trimmed(fields.substr(bar + 1));
  // Each call consumes its word from rest, so direction must be taken before level.
  const std::string_view direction = nextWord(rest);
  const std::string_view levelWord = nextWord(rest);
  if ((direction != "out" && direction != "in") ||
      (levelWord != "hi" && levelWord != "lo" && levelWord != "?"))
    return std::nullopt;
  parsed.output = direction == "out";
  if (levelWord != "?")
    parsed.level = levelWord == "hi" ? 1 : 0;
  return parsed;
}

std::optional<int> drivenLevel(std::string_view summary, uint32_t number) {
  while (!summary.empty()) {
    const size_t end = summary.find('\n');
    const std::optional<GpioSummaryLine> line = parseGpioSummaryLine(summary.substr(0, end));
    if (line && line->number == number) {
      // An input reading "hi" still gives nothing, since nobody drives it.
      if (!line->requested || !line->output || line->level < 0)
        return std::nullopt;
      return line->level;
    }
    // Without a final newline end is npos, so the size is used to finish the loop.
    summary.remove_prefix(end == std::string_view::npos ? summary.size() : end + 1);
  }
  return std::nullopt;
}

}  // namespace sim
