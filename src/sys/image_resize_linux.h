// Downscaling decoded rows as they arrive, top to bottom, with the resampler
// of stb_image_resize. Only a band of source rows is held at a time: each band
// of output rows is resized from the source rows it needs plus a margin that
// covers the filter, so the result equals resizing the whole image at once.
// One object per image; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel {

class RowResizer {
 public:
  // `alpha`: the index of the alpha channel, or -1 when there is none.
  RowResizer(int srcWidth, int srcHeight, int width, int height, int channels, int alpha);

  // Where the next source row goes (srcWidth × channels bytes); call push()
  // once it is filled.
  uint8_t* nextRow();
  // False when the resampler failed.
  bool push();

  // The output, rows of width × channels bytes, complete once every source row
  // was pushed.
  const std::vector<uint8_t>& pixels() const { return out_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }

 private:
  // The source rows [first, last) needed by output rows [top, bottom).
  void sourceRange(int top, int bottom, int& first, int& last) const;

  int srcWidth_, srcHeight_, width_, height_, channels_, alpha_;
  double scale_;      // source rows per output row
  int margin_;        // source rows beyond a band's own on each side
  size_t srcStride_;  // bytes per source row
  std::vector<uint8_t> band_;  // source rows [bandFirst_, bandFirst_ + bandRows_)
  int bandFirst_ = 0;
  int bandRows_ = 0;
  int nextOut_ = 0;  // first output row not yet made
  std::vector<uint8_t> out_;
};

}  // namespace qel
