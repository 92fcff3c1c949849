#include "gpio/line_choice.h"

#include <charconv>

#include "console/quoted_text.h"

namespace {

constexpr std::string_view kChipPrefix = "gpiochip";
constexpr std::string_view kDeviceDir = "/dev/";
// The kernel keeps line names in 32 bytes with the terminating NUL.
constexpr size_t kMaxLineNameLength = 31;

// The whole text must be digits that fit 32 bits: "12x" fails, yet may leave 12 in `value`, so
// callers use it only on true.
bool parseDecimal(std::string_view text, uint32_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && text.front() != '-' && ec == std::errc() && ptr == end;
}

bool isChipName(std::string_view text) {
  uint32_t number = 0;
  return parseChipName(text, number);
}

bool isDevicePath(std::string_view text) {
  return text.find('/') != std::string_view::npos;
}

}  // namespace

bool parseChipName(std::string_view name, uint32_t& number) {
  return name.starts_with(kChipPrefix) && parseDecimal(name.substr(kChipPrefix.size()), number);
}

bool parseLineChoice(std::string_view text, LineChoice& choice, std::string& error) {
  if (text.empty()) {
    error = "is empty: give CHIP:OFFSET or a line name";
    return false;
  }
  // The last colon, because a device path may contain colons itself: "/dev/a:b:3" gives chip
  // "/dev/a:b" and offset 3.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (isChipName(text) || isDevicePath(text)) {
      error = "names a chip, not a line: add :OFFSET";
      return false;
    }
    if (text.size() > kMaxLineNameLength) {
      error = "is longer than the 31 characters of a line name";
      return false;
    }
    choice = LineChoice{"", 0, std::string(text)};
    return true;
  }
  const std::string_view chip = text.substr(0, colon);
  const std::string_view offset = text.substr(colon + 1);
  LineChoice parsed;
  if (isChipName(chip)) {
    parsed.chipPath = std::string(kDeviceDir) + std::string(chip);
  } else if (isDevicePath(chip)) {
    parsed.chipPath = chip;
  } else {
    error = "chip " + inQuotes(chip) + " is neither gpiochipN nor a device path";
    return false;
  }
  if (!parseDecimal(offset, parsed.offset)) {
    error = inQuotes(offset) + " is not a valid line offset";
    return false;
  }
  choice = parsed;
  return true;
}
