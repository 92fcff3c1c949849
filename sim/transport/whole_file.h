#pragma once

// Files written and read whole, and whole writes to a descriptor, for the
// simulator's programs and the trees they build.

#include <iterator>
#include <string>
#include <string_view>

namespace sim {

// The bytes of a contiguous range of plain values, for writeFile.
template <typename Range>
std::string_view bytesOf(const Range& range) {
  return {reinterpret_cast<const char*>(std::data(range)),
          std::size(range) * sizeof(*std::data(range))};
}

// All of `bytes`, again after a signal or a short write. False on an error.
bool writeAll(int fd, std::string_view bytes);
// `bytes` as the whole of `path`, created (mode 0644) or emptied first. On
// failure returns false with "cannot create PATH: reason" or "cannot write
// PATH: reason" in `error`.
bool writeFile(const std::string& path, std::string_view bytes, std::string& error);
// The whole of `path`. On failure returns false with "cannot open PATH:
// reason" or "cannot read PATH: reason" in `error`.
bool readFile(const std::string& path, std::string& bytes, std::string& error);

}  // namespace sim
