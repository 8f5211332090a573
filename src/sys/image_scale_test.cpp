/*
 * Tests fitWithin's rounding and scaleImage end to end. Every format, with and without
 * transparency, must keep its format, aspect and alpha, and must come back unchanged when within
 * the limit. Damaged, empty, oversized or unrecognised input must fail with kUnavailable, so
 * callers send the source. Animated GIF frames and JPEG Exif orientation are also covered.
 */
#include "sys/image_scale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_images.h"

namespace qel {
namespace {

using testing::ImageFormat;
using testing::imageInfo;
using testing::makeImage;

// Worked case: for 3000×1000 to 1568, twice = 1000·1568·2/3000 = 1045, which rounds to 523 when
// halved; for 10000×3, twice = 0 and is clamped up to 1.
TEST(FitWithin, LongerSideBecomesTheLimitAndTheOtherIsRounded) {
  struct Case {
    int w, h, limit, wantW, wantH;
  } cases[] = {
      {3000, 1000, 1568, 1568, 523}, {1000, 3000, 1568, 523, 1568}, {4000, 3000, 1568, 1568, 1176},
      {2000, 2000, 100, 100, 100},   {10000, 3, 1568, 1568, 1},     {3, 10000, 10, 1, 10},
  };
  for (const Case& c : cases) {
    ImageSize s = fitWithin(c.w, c.h, c.limit);
    EXPECT_EQ(s.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.wantH) << c.w << "x" << c.h;
  }
}

// The CRC-32 of PNG chunks, so a test can forge a header that libpng accepts.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    // (0 - (crc & 1)) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only then, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

struct Sample {
  ImageFormat format;
  bool alpha;
};

class ScaleImage : public ::testing::TestWithParam<Sample> {};

TEST_P(ScaleImage, KeepsFormatAspectAndTransparency) {
  Sample s = GetParam();
  std::string source = makeImage(s.format, 3000, 1000, s.alpha);
  ASSERT_EQ(imageInfo(source).format, s.format);
  Result<std::string> scaled = scaleImage(source, ".img", 1568);
  ASSERT_TRUE(scaled.ok()) << scaled.status().message();
  testing::ImageInfo info = imageInfo(*scaled);
  EXPECT_EQ(info.format, s.format);
  EXPECT_EQ(info.width, 1568);
  EXPECT_EQ(info.height, 523);
  EXPECT_EQ(info.alpha, s.alpha);
  EXPECT_LT(scaled->size(), source.size());

  // Within the limit: the image's own bytes.
  Result<std::string> same = scaleImage(source, ".img", 3000);
  // A limit equal to the longer side counts as within it.
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, source);

  // Damaged: an error, so the caller sends the source.
  for (size_t keep : {source.size() / 2, size_t{40}}) {
    // Both cuts keep the format's magic prefix, so dispatch reaches the codec, which must then
    // fail on its own.
    Result<std::string> cut = scaleImage(std::string_view(source).substr(0, keep), ".img", 1568);
    EXPECT_FALSE(cut.ok()) << keep;
    EXPECT_EQ(cut.status().code(), Code::kUnavailable);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ScaleImage,
                         ::testing::Values(Sample{ImageFormat::kPng, false}, Sample{ImageFormat::kPng, true},
                                           Sample{ImageFormat::kJpeg, false}, Sample{ImageFormat::kWebp, false},
                                           Sample{ImageFormat::kWebp, true}, Sample{ImageFormat::kGif, false},
                                           Sample{ImageFormat::kGif, true}, Sample{ImageFormat::kBmp, false},
                                           Sample{ImageFormat::kBmp, true}),
                         [](const ::testing::TestParamInfo<Sample>& p) {
                           // The "Alpha" suffix keeps the two samples of one format apart, since
                           // each instance needs its own name.
                           return std::string(testing::formatName(p.param.format)) + (p.param.alpha ? "Alpha" : "");
                         });

TEST(ScaleImageFaults, AreErrorsSoTheSourceIsSent) {
  std::string png = makeImage(ImageFormat::kPng, 40, 20);
  // A header that claims 100000×100000 pixels, refused before decoding.
  std::string huge = png;
  // PNG keeps width and height as big-endian words at bytes 16 to 23, inside IHDR.
  huge.replace(16, 8, std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8));
  // The chunk CRC covers the 4-byte type and the 13 data bytes from offset 12, and it is stored
  // big-endian right after them, at 29.
  uint32_t crc = crc32(std::string_view(huge).substr(12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  std::string bmp = makeImage(ImageFormat::kBmp, 40, 20);
  std::string hugeBmp = bmp;
  // BMP keeps width and height as little-endian words at bytes 18 to 25.
  hugeBmp.replace(18, 8, std::string("\xA0\x86\x01\x00\xA0\x86\x01\x00", 8));
  // Headers whose file size field is kept true to a file short of pixel rows:
  // the header alone, claiming 8000×8000, and a real image cut in half.
  auto withFileSize = [](std::string b) {
    // Writes the string's own length, little-endian, into the file size field at bytes 2 to 5.
    for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<char>(b.size() >> (8 * i));
    return b;
  };
  // 54 bytes is a 14-byte file header plus a 40-byte info header.
  std::string headerOnlyBmp = bmp.substr(0, 54);
  headerOnlyBmp.replace(18, 8, std::string("\x40\x1F\x00\x00\x40\x1F\x00\x00", 8));
  headerOnlyBmp = withFileSize(headerOnlyBmp);
  std::string bigBmp = makeImage(ImageFormat::kBmp, 3000, 1000, true);
  std::string halfBmp = withFileSize(bigBmp.substr(0, bigBmp.size() / 2));
  struct Case {
    const char* what;
    std::string source;
    int limit;
    // The expected message, where empty accepts any message. The huge images claim 10^10 pixels,
    // above kMaxImagePixels, which is why targetSize's "image too large" is expected.
    std::string why = "";
  } cases[] = {
      {"text", "just some text\n", 10},     {"empty", "", 10},          {"limit 0", png, 0},
      {"limit -5", png, -5},                {"huge png", huge, 10, "image too large"}, {"huge bmp", hugeBmp, 10, "image too large"},
      {"magic only", "\x89PNG\r\n\x1a\n", 10}, {"riff only", "RIFF", 10},
      {"bmp header alone", headerOnlyBmp, 10, "bmp: truncated"}, {"bmp half its rows", halfBmp, 10, "bmp: truncated"},
  };
  for (const Case& c : cases) {
    // "limit 0" and "limit -5" stop at scaleImage's first check; "riff only" is shorter than 12
    // bytes, so it matches no format.
    Result<std::string> r = scaleImage(c.source, ".png", c.limit);
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().code(), Code::kUnavailable) << c.what;
    if (!c.why.empty()) {
      EXPECT_EQ(r.status().message(), c.why) << c.what;
    }
  }
}

TEST(ScaleImageFrames, AnimatedGifKeepsEveryFrame) {
  // A 300×200 image with three frames; a limit of 150 must give 150×100 and still three frames.
  std::string gif = makeImage(ImageFormat::kGif, 300, 200, true, 3);
  Result<std::string> scaled = scaleImage(gif, ".gif", 150);
  ASSERT_TRUE(scaled.ok()) << scaled.status().message();
  testing::ImageInfo info = imageInfo(*scaled);
  EXPECT_EQ(info.frames, 3);
  EXPECT_EQ(info.width, 150);
  EXPECT_EQ(info.height, 100);
  EXPECT_TRUE(info.alpha);
}

TEST(ScaleImageJpeg, KeepsTheExifOrientation) {
  std::string jpeg = makeImage(ImageFormat::kJpeg, 800, 600);
  // An Exif segment that says "turn 90° clockwise" (orientation 6), after SOI.
  std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  // The APP1 marker, then a big-endian two-byte length that counts itself: 32 + 2 = 34.
  std::string segment = std::string("\xFF\xE1", 2) + char(0) + char(exif.size() + 2) + exif;
  jpeg.insert(2, segment);
  Result<std::string> scaled = scaleImage(jpeg, ".jpg", 400);
  ASSERT_TRUE(scaled.ok()) << scaled.status().message();
  EXPECT_NE(scaled->find(segment), std::string::npos);
  EXPECT_EQ(imageInfo(*scaled).width, 400);
  // 800×600 to 400 gives 400×300, not 300×400: the pixels stay unrotated and the copied Exif
  // segment carries the turn.
  EXPECT_EQ(imageInfo(*scaled).height, 300);
}

}  // namespace
}  // namespace qel
