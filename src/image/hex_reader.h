#pragma once

#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "image/firmware_image.h"
#include "image/image_summary.h"
#include "image/line_reader.h"
#include "sysio/standard_descriptors.h"

// Reads an Intel HEX file into a full flash image with its checksum stored in
// the last four bytes, or a saved image as it is (a binary file must be one:
// image_file.h); returns an empty image (after printing why) on failure.
// `cancelled` is asked while the file is read; when it says so the reading
// stops and "Cancelled" is drawn. `coverage`, when given, receives which
// addresses the data records set. Notes that do not stop the reading (a
// record type that is skipped) go to `notesFd`.
FirmwareImage readHexFile(Console& console, const char* path, CancelCheck cancelled = {},
                          ImageCoverage* coverage = nullptr, int notesFd = kStdout);

// Decodes byte #k of a record line (characters 2k+1 and 2k+2).
bool parseHexByte(Console& console, std::string_view line, unsigned k, uint8_t& out);
