#include "console/progress_renderer.h"

#include <stdio.h>

namespace {

constexpr double kFlashSize = 131072.0;

}  // namespace

const ProgressRenderer& progressRenderer(ProgressStyle style) {
  switch (style) {
    case ProgressStyle::Plain:
      return kPlainProgress;
    case ProgressStyle::None:
      return kSilentProgress;
    case ProgressStyle::Live:
      break;
  }
  return kLiveProgress;
}

size_t formatStatusLine(const ProgressFields& fields, char* out, size_t size) {
  // Address 0x10000 is 65536, shown as 50.00%.
  const double percent = fields.address * 100.0 / kFlashSize;
  const int formatted = snprintf(out, size, "%6.2f%% Sector %2d/63 addr=0x%06zX %s", percent,
                                 fields.sector, static_cast<size_t>(fields.address), fields.text);
  // snprintf returns the length it needed, so a result equal to size has already lost its last
  // character to the NUL.
  if (formatted < 0 || static_cast<size_t>(formatted) >= size)
    return 0;
  return static_cast<size_t>(formatted);
}
