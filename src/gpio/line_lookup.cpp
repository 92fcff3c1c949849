#include "gpio/line_lookup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "console/message.h"
#include "console/quoted_text.h"
#include "sysio/unique_fd.h"

namespace {

constexpr const char* kDeviceDir = "/dev";
// The kernel's fixed-size names need not end in a NUL when they fill the array.
std::string fixedName(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

bool findLineByName(std::span<const GPIOChipDescription> chips, std::string_view name,
                    LineLocation& found, std::string& error) {
  // All matches are gathered instead of stopping at the first, since a second one makes the name
  // ambiguous. `found` is written only when there is exactly one.
  std::vector<LineLocation> matches;
  std::vector<std::string> searched;
  for (const GPIOChipDescription& chip : chips) {
    // An unreadable chip is left out of the search but listed with its reason, so a failed lookup
    // shows where the name could not be looked for.
    if (!chip.error.empty()) {
      searched.push_back(chip.path + " (" + chip.error + ")");
      continue;
    }
    const size_t lines = chip.lineNames.size();
    searched.push_back(chip.path + " (" + std::to_string(lines) +
                       (lines == 1 ? " line)" : " lines)"));
    // A line without a name is never the one asked for.
    for (size_t offset = 0; offset < lines; ++offset)
      if (!name.empty() && chip.lineNames[offset] == name)
        matches.push_back({chip.path, static_cast<uint32_t>(offset)});
  }
  const std::string quotedName = inQuotes(name, '"');
  if (matches.size() == 1) {
    found = matches.front();
    return true;
  }
  if (matches.empty()) {
    error = "no line named " + quotedName +
            (searched.empty() ? ": no GPIO chip found" : " on " + joined(searched));
    return false;
  }
  std::vector<std::string> places;
  places.reserve(matches.size());
  for (const LineLocation& m : matches)
    places.push_back(m.chipPath + ":" + std::to_string(m.offset));
  error = "the name " + quotedName + " is on more than one line: " + joined(places) +
          "; choose one as CHIP:OFFSET";
  return false;
}

std::vector<std::string> listGPIOChips(const char* dir) {
  std::vector<std::pair<uint32_t, std::string>> chips;
  if (DIR* entries = opendir(dir)) {
    while (const dirent* entry = readdir(entries)) {
      uint32_t number = 0;
      if (parseChipName(entry->d_name, number))
        chips.emplace_back(number, std::string(dir) + "/" + entry->d_name);
    }
    closedir(entries);
  }
  std::sort(chips.begin(), chips.end());
  std::vector<std::string> paths;
  paths.reserve(chips.size());
  for (auto& chip : chips)
    paths.push_back(std::move(chip.second));
  return paths;
}

GPIOChipDescription describeGPIOChip(const std::string& path) {
  GPIOChipDescription chip{path, {}, ""};
  const UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.isOpen()) {
    chip.error = strerror(errno);
    return chip;
  }
  gpiochip_info info{};
  if (ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
    chip.error = strerror(errno);
    return chip;
  }
  // One name is added per offset, blank ones included, so that a name's position in the vector is
  // its line offset.
  for (uint32_t offset = 0; offset < info.lines; ++offset) {
    // The kernel refuses a request whose reserved fields are not zero.
    gpio_v2_line_info line{};
    line.offset = offset;
    if (ioctl(fd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &line) != 0) {
      chip.error = strerror(errno);
      // Names read before the failure are dropped: a description holds either the full list or an
      // error, not a partial list.
      chip.lineNames.clear();
      break;
    }
    chip.lineNames.push_back(fixedName(line.name, sizeof line.name));
  }
  return chip;
}

bool locateLine(Console& console, const LineChoice& choice, LineLocation& found) {
  if (!choice.chipPath.empty()) {
    found = {choice.chipPath, choice.offset};
    return true;
  }
  std::vector<GPIOChipDescription> chips;
  for (const std::string& path : listGPIOChips(kDeviceDir))
    chips.push_back(describeGPIOChip(path));
  std::string why;
  if (findLineByName(chips, choice.name, found, why))
    return true;
  printProgramMessage(console, "GPIO: " + why + ".");
  return false;
}
