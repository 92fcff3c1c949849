#include <string.h>

#include "console/console_write.h"
#include "console/progress_renderer.h"
#include "sysio/standard_descriptors.h"

// Progress for a log: the status line's fields as whole lines, one for each
// new stage or sector and for each text drawn on its own, never a repeat of
// the line before. Detail changes and countdown updates are left out, and
// nothing is ever wiped.

namespace {

// Whether an event gets a line of the log.
bool logged(ProgressEvent event) {
  switch (event) {
    case ProgressEvent::Stage:
    case ProgressEvent::Sector:
    case ProgressEvent::Text:
    case ProgressEvent::Outcome:
      return true;
    case ProgressEvent::Detail:
    case ProgressEvent::Address:
    case ProgressEvent::TextUpdate:
      break;
  }
  return false;
}

void show(DrawnLine& drawn, const ProgressFields& fields, ProgressEvent event) {
  if (!logged(event))
    return;
  // One byte short of the buffer, as the live line with its carriage return,
  // so that both styles draw the same lines; the newline takes that byte.
  char line[kStatusLineSize];
  size_t length = formatStatusLine(fields, line, sizeof line - 1);
  if (length == 0)
    return;
  while (length > 0 && line[length - 1] == ' ')
    --length;
  line[length] = '\0';
  if (strcmp(line, drawn.logged) == 0)
    return;
  memcpy(drawn.logged, line, length + 1);
  line[length] = '\n';
  writeConsole(kStdout, line, length + 1, kDrawTimeoutMs);
}

void nothing(DrawnLine& /*nothing is wiped or ended*/) {}

}  // namespace

const ProgressRenderer kPlainProgress = {show, nothing, nothing};
