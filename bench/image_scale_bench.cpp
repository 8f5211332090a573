// Scaling a 4000×3000 image to 1568 pixels (PNG, JPEG, WebP) against a plain
// full-size decode with the same codec, measured in the same run: the time
// ratio, the bytes sent and the peak memory of each. Run by hand from an
// optimised build:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target image_scale_bench && build-bench/bench/image_scale_bench [PNG|JPEG|WebP]
// Peak memory is the growth of the resident set over one call, in a child
// process of its own (Linux: VmHWM after resetting it through clear_refs).
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it

#include <jpeglib.h>
#include <malloc.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "sys/image_scale.h"
#include "test_images.h"

namespace {

using qel::bench::seconds;
using qel::bench::statusField;
using qel::testing::ImageFormat;
constexpr int kRuns = 7;

// The plain full-size decodes the scaler is measured against.
size_t decodePng(const std::string& src) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, src.data(), src.size())) std::exit(1);
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) std::exit(1);
  return pixels.size();
}

size_t decodeJpeg(const std::string& src) {
  jpeg_decompress_struct in;
  jpeg_error_mgr err;
  in.err = jpeg_std_error(&err);
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(src.data()), src.size());
  jpeg_read_header(&in, TRUE);
  in.out_color_space = JCS_RGB;
  jpeg_start_decompress(&in);
  size_t stride = static_cast<size_t>(in.output_width) * in.output_components;
  std::vector<unsigned char> pixels(stride * in.output_height);
  while (in.output_scanline < in.output_height) {
    JSAMPROW row = pixels.data() + in.output_scanline * stride;
    jpeg_read_scanlines(&in, &row, 1);
  }
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  return pixels.size();
}

size_t decodeWebp(const std::string& src) {
  int w = 0, h = 0;
  uint8_t* pixels = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(src.data()), src.size(), &w, &h);
  if (!pixels) std::exit(1);
  WebPFree(pixels);
  return static_cast<size_t>(w) * h * 3;
}

// The growth of the resident set over one call of `work`, in MB.
double peakMb(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = statusField(::getpid(), "VmRSS");
    work();
    long grown = statusField(::getpid(), "VmHWM") - before;
    if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
    _exit(0);
  }
  long grown = 0;
  close(fds[1]);
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(grown) / 1024;
}

struct Range {
  double min = 1e9, max = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";  // PNG, JPEG or WebP alone
  std::printf("image_scale_bench: build type %s, %u cores; 4000x3000 to 1568, %d runs each (min-max)\n",
              QEL_BUILD_TYPE, std::thread::hardware_concurrency(), kRuns);
  struct Format {
    const char* name;
    ImageFormat format;
    std::function<size_t(const std::string&)> decode;
    double goal;
  } formats[] = {{"PNG", ImageFormat::kPng, decodePng, 2.0},
                 {"JPEG", ImageFormat::kJpeg, decodeJpeg, 1.0},
                 {"WebP", ImageFormat::kWebp, decodeWebp, 0}};
  for (const Format& f : formats) {
    if (!only.empty() && only != f.name) continue;
    std::string source = qel::testing::makeImage(f.format, 4000, 3000);
    std::string scaled;
    Range ours, decode, ratio;
    for (int run = 0; run < kRuns; ++run) {
      double d = seconds([&] { f.decode(source); });
      double s = seconds([&] {
        qel::Result<std::string> r = qel::scaleImage(source, "", 1568);
        if (!r.ok()) std::exit(1);
        scaled = std::move(*r);
      });
      ours = {std::min(ours.min, s), std::max(ours.max, s)};
      decode = {std::min(decode.min, d), std::max(decode.max, d)};
      ratio = {std::min(ratio.min, s / d), std::max(ratio.max, s / d)};
    }
    double oursMb = peakMb([&] { (void)qel::scaleImage(source, "", 1568); });
    double decodeMb = peakMb([&] { f.decode(source); });
    std::printf("%-5s source %6.2f MB -> %5.2f MB sent | scale %6.1f-%6.1f ms, decode %6.1f-%6.1f ms, ratio %.2f-%.2f",
                f.name, source.size() / 1e6, scaled.size() / 1e6, ours.min * 1e3, ours.max * 1e3, decode.min * 1e3,
                decode.max * 1e3, ratio.min, ratio.max);
    if (f.goal > 0) std::printf(" (goal <= %.0fx)", f.goal);
    std::printf(" | peak memory: scale %.1f MB, decode %.1f MB\n", oursMb, decodeMb);
  }
}
