/*
 * Gives a test a directory of its own for as long as the object lives, and reads a file back as
 * raw bytes for comparison.
 */
#pragma once

// A scratch directory for the image tests, removed with its content.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/uartflash-image-XXXXXX";
    if (mkdtemp(name) != nullptr)
      path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    // The path is empty when mkdtemp failed, and then there is nothing to remove. The error_code
    // overload reports a failed removal without throwing from the destructor.
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` byte for byte and returns the file's path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string target = file(name);
    // The temporary stream ends with this statement, which flushes and closes the file before its
    // path is returned.
    std::ofstream(target, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
