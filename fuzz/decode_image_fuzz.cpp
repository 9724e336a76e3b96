// Upload decoding: PNG, JPEG and GIF from untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz.h"
#include "image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = glyphd::decodeImage(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const glyphd::Image& img = decoded->image;
  fuzz::check(img.width >= 0 && img.height >= 0 &&
                  img.pix.size() == static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4,
              "raster size");
  // Premultiplied: no colour channel above its alpha.
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    const uint8_t a = img.pix[i + 3];
    fuzz::check(img.pix[i] <= a && img.pix[i + 1] <= a && img.pix[i + 2] <= a, "premultiplied");
  }
  return 0;
}
