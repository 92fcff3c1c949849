#include "image/sector_difference.h"

#include <algorithm>

SectorSet sectorsToRewrite(const FirmwareImage& image, const FirmwareImage& base) {
  SectorSet differ;
  for (int sector = 0; sector < kSectorCount; ++sector) {
    const auto begin = static_cast<ptrdiff_t>(sector * kSectorSize);
    const auto end = begin + static_cast<ptrdiff_t>(kSectorSize);
    differ[static_cast<size_t>(sector)] =
        !std::equal(image.begin() + begin, image.begin() + end, base.begin() + begin);
  }
  differ.set(kSectorCount - 1);
  return differ;
}

std::string sectorRanges(const SectorSet& sectors) {
  std::string text;
  for (int first = 0; first < kSectorCount; ++first) {
    if (!sectors[static_cast<size_t>(first)])
      continue;
    int last = first;
    while (last + 1 < kSectorCount && sectors[static_cast<size_t>(last + 1)])
      ++last;
    if (!text.empty())
      text.append(", ");
    text.append(std::to_string(first));
    if (last > first)
      text.append("-").append(std::to_string(last));
    first = last;
  }
  return text;
}
