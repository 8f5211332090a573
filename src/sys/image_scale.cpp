#include "sys/image_scale.h"

#include <algorithm>
#include <cstdint>

namespace qel {

ImageSize fitWithin(int width, int height, int limit) {
  // The shorter side rounded to the nearest pixel: 3000×1000 to 1568 is 1568×523.
  auto scaled = [limit](int side, int longer) {
    int64_t twice = int64_t{side} * limit * 2 / longer;
    return static_cast<int>(std::max<int64_t>(1, (twice + 1) / 2));
  };
  if (width >= height) return {limit, scaled(height, width)};
  return {scaled(width, height), limit};
}

}  // namespace qel
