#pragma once

#include <string>

#include "programmer/run_record.h"

// The one line on standard error that ends a chip run that failed or was
// cancelled: why it ended, what the flash now holds and what to do about it,
// so that a log or --progress=none shows more than "Failed".
std::string closingLine(bool cancelled, const RunRecord& record);
