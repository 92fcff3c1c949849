#pragma once

// A scratch directory of its own for a test or a benchmark, removed with
// everything in it at the end of its scope, and the plain file reads and
// writes that fill and check it.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline constexpr mode_t kScriptMode = 0755;

// The whole file as text; empty when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with `content`, byte for byte; an executable one is
// made runnable, as a script that stands in for a program.
inline bool writeText(const std::string& path, std::string_view content, bool executable = false) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
      return false;
  }
  return !executable || chmod(path.c_str(), kScriptMode) == 0;
}

class TempDir {
 public:
  // The directory is /tmp/PREFIX-XXXXXX; path() is empty when it could not
  // be made, which the user checks with ok().
  explicit TempDir(std::string_view prefix = "uartflash") {
    std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr)
      path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` byte for byte and returns the file's path.
  std::string write(std::string_view name, std::string_view content,
                    bool executable = false) const {
    const std::string target = file(name);
    writeText(target, content, executable);
    return target;
  }

 private:
  std::string path_;
};

}  // namespace testing_support
