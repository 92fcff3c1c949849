#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Saves raw bytes to `path`, creating or truncating it.
bool writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes);
