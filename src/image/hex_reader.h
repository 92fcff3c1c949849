#pragma once

#include <cstdint>
#include <string_view>

#include "image/firmware_image.h"

// Reads an Intel HEX file into a full flash image with its checksum stored in
// the last four bytes; returns an empty image (after printing why) on failure.
FirmwareImage readHexFile(const char* path);

// Decodes byte #k of a record line (characters 2k+1 and 2k+2).
bool parseHexByte(std::string_view line, unsigned k, uint8_t& out);
