// The one raster type of the daemon: 8-bit RGBA, premultiplied by alpha,
// rows from the top, contiguous. Read-only once made, so any number of
// threads may read one image at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace glyphd {

struct Image {
  // Bounds: the minimum corner is inclusive; operations return (0, 0)-based
  // images, but a source may start elsewhere.
  int64_t minX = 0, minY = 0;
  int64_t width = 0, height = 0;
  std::vector<uint8_t> pix;  // 4 * width * height bytes: R, G, B, A

  Image() = default;
  // A new width x height raster, every byte 0 (transparent black).
  Image(int64_t w, int64_t h)
      : width(w), height(h), pix(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {}

  int64_t maxX() const { return minX + width; }
  int64_t maxY() const { return minY + height; }
  bool empty() const { return width <= 0 || height <= 0; }

  // Byte offset of the pixel at absolute coordinates (x, y).
  size_t offset(int64_t x, int64_t y) const {
    return (static_cast<size_t>(y - minY) * static_cast<size_t>(width) +
            static_cast<size_t>(x - minX)) * 4;
  }
  const uint8_t* at(int64_t x, int64_t y) const { return pix.data() + offset(x, y); }
  uint8_t* at(int64_t x, int64_t y) { return pix.data() + offset(x, y); }
};

}  // namespace glyphd
