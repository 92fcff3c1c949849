/*
 * Opens the tty and reset line purely through member initialisers.
 */
#include "app/chip_connection.h"

// `tty` must stay declared before `resetLine`, whose initialiser calls tty.isOpen().
ChipConnection::ChipConnection(Console& console, const char* ttyPath,
                               const ResetLineChoice& resetLineChoice, const SystemRoots& roots,
                               bool keepPortLatency)
    : tty(console, ttyPath, keepPortLatency, roots),
      resetLine(tty.isOpen() ? ResetLine(console, resetLineChoice, roots) : ResetLine()) {}
