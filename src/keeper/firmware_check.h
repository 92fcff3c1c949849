#pragma once

// A HEX file read as a flash would take it, for its image checksum.

#include <string>

// "0x" and eight upper-case hex digits of the image checksum; false, after
// the reader printed why, when a flash would refuse the file.
bool firmwareChecksum(const std::string& hexFile, std::string& checksum);
