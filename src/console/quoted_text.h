#pragma once

#include <string>
#include <string_view>

// Appends text that came from outside the tool (a line of the HEX file) to a
// message: bytes outside printable ASCII as \xNN, so that the text cannot
// steer the user's terminal, and cut with "..." where it would grow past about
// 200 characters. Printable text of up to 200 characters appears unchanged.
void appendEscapedText(std::string& message, std::string_view text);

// `text` escaped as above, on its own, without quote marks.
std::string escapedText(std::string_view text);

// `text` escaped as above between two `mark`s, as messages name an option, a
// value or a line. Built piece by piece: GCC 12 at -O3 reports a false
// -Wrestrict on "'" + text.
std::string inQuotes(std::string_view text, char mark = '\'');
