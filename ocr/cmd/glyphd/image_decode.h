// Decoding of an uploaded image into the RGBA raster that recognition
// reads. Pure functions, safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.h"
#include "image.h"

namespace glyphd {

struct DecodedImage {
  Image image;
  std::string format;  // "png", "jpeg" or "gif"
};

// Decodes an upload, choosing the decoder by the leading bytes. Data that no
// decoder claims fails with "unsupported image format: " + its sniffed
// content type. Images above 100,000,000 pixels (or a side above 65535) are
// refused before any raster is allocated.
Result<DecodedImage> decodeImage(std::span<const uint8_t> data);

}  // namespace glyphd
