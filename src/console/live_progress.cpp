#include <string.h>

#include <algorithm>

#include "console/console_write.h"
#include "console/message.h"
#include "console/progress_renderer.h"
#include "sysio/standard_descriptors.h"

// One status line on standard output, redrawn in place: every draw starts
// with a carriage return and none ends with a newline; a shorter line is
// padded with blanks over a longer one.

namespace {

constexpr size_t kDefaultWipeWidth = 80;
constexpr size_t kMaxWipeWidth = 1000;

void show(DrawnLine& drawn, const ProgressFields& fields, ProgressEvent /*every event is drawn*/) {
  char line[kStatusLineSize];
  line[0] = '\r';
  const size_t text = formatStatusLine(fields, line + 1, sizeof line - 1);
  if (text == 0)
    return;
  const size_t length = text + 1;
  // Blanks over the tail of a longer previous line, which would otherwise stay.
  if (drawn.length > length)
    memset(line + length, ' ', drawn.length - length);
  const size_t width = std::max(length, drawn.length);
  // A line that did not (fully) go out leaves up to the wider of it and the
  // line before on screen: the next draw pads over that much.
  drawn.length =
      writeConsole(kStdout, line, width, kDrawTimeoutMs) == IOStatus::OK ? length : width;
}

// Both streams are wiped: the terminal may show either, and the message must
// start at the left margin.
void clearForMessage(DrawnLine& drawn) {
  const size_t width = drawn.length == 0 ? kDefaultWipeWidth : drawn.length;
  // Wider than the wipe's buffer: the line is left as it is.
  bool lineGone = true;
  if (width <= kMaxWipeWidth) {
    lineGone = clearStatusLine(width, kStdout) == IOStatus::OK;
    clearStatusLine(width, kStderr);
  }
  // A line that was not wiped still shows: the next draw must pad over it.
  if (lineGone)
    drawn.length = 0;
}

void finish(DrawnLine& drawn) {
  // Timed like a draw: on a console that does not drain, a plain write would
  // keep the process from ever ending.
  if (drawn.length != 0)
    writeConsole(kStdout, "\n", 1, kDrawTimeoutMs);
  // Ended once: the end of the run after a closing message adds no second end.
  drawn.length = 0;
}

}  // namespace

const ProgressRenderer kLiveProgress = {show, clearForMessage, finish};
