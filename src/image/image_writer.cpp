#include "image/image_writer.h"

#include <fstream>

#include "console/message.h"
#include "console/quoted_text.h"

namespace {
constexpr int kErrorFd = 2;
}

bool writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    printMessage("Failed to open " + quotedText(path) + "\n", kErrorFd);
    return false;
  }
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what the stream still buffers; a failure there (a full
  // disk) loses bytes just as surely as a failed write.
  file.close();
  if (file.fail()) {
    printMessage("Failed to write " + quotedText(path) + "\n", kErrorFd);
    return false;
  }
  return true;
}
