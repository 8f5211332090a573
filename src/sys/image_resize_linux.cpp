#include "sys/image_resize_linux.h"

#include "sys/image_libs_linux.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qel {
namespace {

constexpr int kBandRows = 64;  // output rows made per call of the resampler

}  // namespace

RowResizer::RowResizer(int srcWidth, int srcHeight, int width, int height, int channels, int alpha)
    : srcWidth_(srcWidth),
      srcHeight_(srcHeight),
      width_(width),
      height_(height),
      channels_(channels),
      alpha_(alpha),
      scale_(static_cast<double>(srcHeight) / height),
      // The downscaling filter (Mitchell, stb's default; its tent and box
      // filters trip the library's own assertions at some ratios) reaches two
      // output rows either way, that is 2 × scale source rows; one more for rounding.
      margin_(static_cast<int>(std::ceil(2 * std::max(1.0, scale_))) + 1),
      srcStride_(static_cast<size_t>(srcWidth) * channels),
      out_(static_cast<size_t>(width) * height * channels) {}

void RowResizer::sourceRange(int top, int bottom, int& first, int& last) const {
  first = std::max(0, static_cast<int>(std::floor(top * scale_)) - margin_);
  last = std::min(srcHeight_, static_cast<int>(std::ceil(bottom * scale_)) + margin_);
}

uint8_t* RowResizer::nextRow() {
  size_t need = (static_cast<size_t>(bandRows_) + 1) * srcStride_;
  if (band_.size() < need) band_.resize(need);
  return band_.data() + static_cast<size_t>(bandRows_) * srcStride_;
}

bool RowResizer::push() {
  ++bandRows_;
  while (nextOut_ < height_) {
    int bottom = std::min(height_, nextOut_ + kBandRows);
    int first = 0, last = 0;
    sourceRange(nextOut_, bottom, first, last);
    if (bandFirst_ + bandRows_ < last) return true;  // the band needs more rows
    const uint8_t* input = band_.data() + static_cast<size_t>(first - bandFirst_) * srcStride_;
    size_t stride = static_cast<size_t>(width_) * channels_;
    // The band stands for the whole image: the region maps its source rows to
    // the output rows exactly as the whole image would.
    float rows = static_cast<float>(last - first);
    int ok = libstb().stbir_resize_region(input, srcWidth_, last - first, static_cast<int>(srcStride_),
                                 out_.data() + static_cast<size_t>(nextOut_) * stride, width_, bottom - nextOut_,
                                 static_cast<int>(stride), STBIR_TYPE_UINT8, channels_, alpha_, 0, STBIR_EDGE_CLAMP,
                                 STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT,
                                 STBIR_COLORSPACE_LINEAR, nullptr, 0.0f,
                                 static_cast<float>((nextOut_ * scale_ - first) / rows), 1.0f,
                                 static_cast<float>((bottom * scale_ - first) / rows));
    if (!ok) return false;
    nextOut_ = bottom;
    if (nextOut_ == height_) break;
    // Drop the rows no later band needs.
    sourceRange(nextOut_, std::min(height_, nextOut_ + kBandRows), first, last);
    int drop = std::min(bandRows_, first - bandFirst_);
    if (drop > 0) {
      std::memmove(band_.data(), band_.data() + static_cast<size_t>(drop) * srcStride_,
                   static_cast<size_t>(bandRows_ - drop) * srcStride_);
      bandFirst_ += drop;
      bandRows_ -= drop;
    }
  }
  return true;
}

}  // namespace qel
