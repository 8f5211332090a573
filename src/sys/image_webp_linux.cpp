// WebP through libwebp, whose decoder scales while it decodes; lossless
// sources are written lossless, lossy ones lossy. Animations are not scaled
// (a first frame alone would lose the rest): the caller sends the source.
#include <webp/decode.h>
#include <webp/encode.h>

#include "sys/image_codecs_linux.h"
#include "sys/image_libs_linux.h"

namespace qel {
namespace {

// Quality for lossy encodes, on libwebp's 0 to 100 scale.
constexpr float kQuality = 85;

// Owns the decoder config, so its output buffer is freed on every return after decoding.
struct Decoded {
  WebPDecoderConfig config;
  ~Decoded() { libwebp().WebPFreeDecBuffer(&config.output); }
};

}  // namespace

Result<std::string> scaleWebp(std::string_view source, int limit) {
  if (Status ready = codecReady("webp", loadLibWebp().status()); !ready.ok()) return ready;
  Decoded d;
  // The config must be initialised before WebPGetFeatures fills its input part.
  if (!libwebp().WebPInitDecoderConfigInternal(&d.config, WEBP_DECODER_ABI_VERSION)) return cannotScale("webp: library mismatch");
  const auto* data = reinterpret_cast<const uint8_t*>(source.data());
  if (libwebp().WebPGetFeaturesInternal(data, source.size(), &d.config.input, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK) return cannotScale("webp: bad header");
  const WebPBitstreamFeatures& f = d.config.input;
  if (f.has_animation) return cannotScale("webp: animations are sent as they are");
  Result<ImageSize> target = targetSize(f.width, f.height, limit);
  if (!target.ok()) return target.status();
  // Within the limit the answer is the source's own bytes, not a re-encode.
  if (target->width == f.width && target->height == f.height) return std::string(source);

  // The decoder scales while it decodes, so no full-size pixel buffer is ever made.
  d.config.options.use_scaling = 1;
  d.config.options.scaled_width = target->width;
  d.config.options.scaled_height = target->height;
  // The alpha flag also picks which of the two encoder pairs below runs.
  d.config.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
  if (libwebp().WebPDecode(data, source.size(), &d.config) != VP8_STATUS_OK) return cannotScale("webp: corrupt");

  const WebPRGBABuffer& rgba = d.config.output.u.RGBA;
  int w = d.config.output.width, h = d.config.output.height;
  // In libwebp's features, 2 marks a lossless bitstream; lossy and mixed sources are written
  // lossy.
  bool lossless = f.format == 2;
  uint8_t* encoded = nullptr;
  size_t size = f.has_alpha ? (lossless ? libwebp().WebPEncodeLosslessRGBA(rgba.rgba, w, h, rgba.stride, &encoded)
                                        : libwebp().WebPEncodeRGBA(rgba.rgba, w, h, rgba.stride, kQuality, &encoded))
                            : (lossless ? libwebp().WebPEncodeLosslessRGB(rgba.rgba, w, h, rgba.stride, &encoded)
                                        : libwebp().WebPEncodeRGB(rgba.rgba, w, h, rgba.stride, kQuality, &encoded));
  // A size of 0 means the encoder failed; encoded is still handed to WebPFree.
  if (size == 0) {
    libwebp().WebPFree(encoded);
    return cannotScale("webp: cannot encode");
  }
  // The bytes are copied out before the libwebp buffer is freed.
  std::string out(reinterpret_cast<const char*>(encoded), size);
  libwebp().WebPFree(encoded);
  return out;
}

}  // namespace qel
