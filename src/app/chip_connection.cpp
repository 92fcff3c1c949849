#include "app/chip_connection.h"

ChipConnection::ChipConnection(const char* ttyPath, const ResetLineChoice& resetLineChoice,
                               const SystemRoots& roots, bool keepPortLatency)
    : tty(ttyPath, keepPortLatency, roots),
      resetLine(tty.isOpen() ? ResetLine(resetLineChoice, roots) : ResetLine()) {}
