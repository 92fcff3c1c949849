#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/firmware_image.h"

// A saved image (as --save-image writes it) is read wherever a HEX file is.
// The two are told apart by their content, never by their name: a HEX file
// is text, and an image is binary.

// Whether `bytes` hold a byte that no text holds: NUL, or a byte that UTF-8
// never uses (0xFF among them, the blank flash byte). Every byte of a HEX
// file is text, so a HEX file never reads as binary.
bool holdsBinary(std::string_view bytes);

// Why the whole content of a binary file is no flash image: its size is not
// kFlashSize (more than that when `bytes` hold more), or its last four bytes
// are not the checksum of the others. Empty when it is an image.
std::string imageFault(std::span<const uint8_t> bytes);

// The checksum that an image's last four bytes hold, most significant first.
uint32_t storedChecksum(std::span<const uint8_t> image);
