/*
 * Compares two images sector by sector and writes a set of sectors as text.
 */
#include "image/sector_difference.h"

#include <algorithm>

SectorSet sectorsToRewrite(const FirmwareImage& image, const FirmwareImage& base) {
  SectorSet differ;
  for (size_t sector = 0; sector < differ.size(); ++sector) {
    const auto begin = static_cast<ptrdiff_t>(sector * kSectorSize);
    const auto end = begin + static_cast<ptrdiff_t>(kSectorSize);
    // Both images must hold the whole flash: the length compared comes from `image` alone.
    differ[sector] = !std::equal(image.begin() + begin, image.begin() + end, base.begin() + begin);
  }
  differ.set(kSectorCount - 1);
  return differ;
}

std::string sectorRanges(const SectorSet& sectors) {
  std::string text;
  for (size_t first = 0; first < sectors.size(); ++first) {
    if (!sectors[first])
      continue;
    size_t last = first;
    while (last + 1 < sectors.size() && sectors[last + 1])
      ++last;
    if (!text.empty())
      text.append(", ");
    text.append(std::to_string(first));
    if (last > first)
      text.append("-").append(std::to_string(last));
    // The sector after `last` is clear or past the end, so going on from there skips nothing: 0, 1
    // and 3 give "0-1, 3".
    first = last;
  }
  return text;
}
