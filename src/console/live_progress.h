#pragma once

#include <cstddef>

// The live renderer's one piece of state, read by tests: the characters of
// the line last drawn (its carriage return included); 0 when no line shows,
// as after a message wiped it.
size_t statusLineLength();
void resetStatusLineLength();
