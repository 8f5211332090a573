/*
 * Checks that RowResizer, fed one source row at a time, ends with the same pixels that a single
 * stbir_resize_uint8_generic call produces, within one step per byte, over four mixes of size and
 * channel count.
 */
#include "sys/image_resize_linux.h"

#include <gtest/gtest.h>
#include <stb_image_resize.h>

#include <cstdlib>
#include <vector>

namespace qel {
namespace {

// Band by band gives what resizing the whole image at once gives.
TEST(RowResizer, MatchesTheWholeImageResize) {
  struct Case {
    // alpha is the index of the alpha channel within a pixel, as stb_image_resize takes it; -1
    // means there is none.
    int w, h, tw, th, channels, alpha;
  } cases[] = {{1000, 900, 313, 282, 3, -1}, {640, 1500, 100, 234, 4, 3}, {300, 200, 299, 199, 1, -1},
               {50, 4000, 3, 240, 2, 1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> src(static_cast<size_t>(c.w) * c.h * c.channels);
    uint32_t r = 7;
    // A fixed-seed linear congruential generator gives the same noise on every run; the top byte
    // is taken because the low bits of such a generator repeat quickly.
    for (uint8_t& v : src) v = static_cast<uint8_t>((r = r * 1664525 + 1013904223) >> 24);
    std::vector<uint8_t> whole(static_cast<size_t>(c.tw) * c.th * c.channels);
    ASSERT_TRUE(stbir_resize_uint8_generic(src.data(), c.w, c.h, 0, whole.data(), c.tw, c.th, 0, c.channels, c.alpha,
                                           0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR,
                                           nullptr));
    RowResizer resizer(c.w, c.h, c.tw, c.th, c.channels, c.alpha);
    size_t stride = static_cast<size_t>(c.w) * c.channels;
    for (int y = 0; y < c.h; ++y) {
      std::copy(src.begin() + y * stride, src.begin() + (y + 1) * stride, resizer.nextRow());
      ASSERT_TRUE(resizer.push());
    }
    int worst = 0;
    for (size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::abs(whole[i] - resizer.pixels()[i]));
    EXPECT_LE(worst, 1) << c.w << "x" << c.h << " to " << c.tw << "x" << c.th;
  }
}

}  // namespace
}  // namespace qel
