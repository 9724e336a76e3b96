// The bilinear sample and resize written plainly from their per-pixel
// formula, through rgbaAt, lerp and byteClamp: the oracle that the fast
// resize must equal, and the baseline of its benchmark.
#pragma once

#include <algorithm>
#include <cmath>

#include "buffers.h"
#include "preprocess.h"

namespace glyphd {

inline void referenceSample(const Image& img, double sx, double sy, uint8_t* out) {
  int64_t x0 = static_cast<int64_t>(std::floor(sx)), y0 = static_cast<int64_t>(std::floor(sy));
  const double fx = sx - static_cast<double>(x0), fy = sy - static_cast<double>(y0);
  int64_t x1 = x0 + 1, y1 = y0 + 1;
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min(x1, img.width - 1);
  y1 = std::min(y1, img.height - 1);
  const Rgba p00 = rgbaAt(img, img.minX + x0, img.minY + y0), p10 = rgbaAt(img, img.minX + x1, img.minY + y0);
  const Rgba p01 = rgbaAt(img, img.minX + x0, img.minY + y1), p11 = rgbaAt(img, img.minX + x1, img.minY + y1);
  auto channel = [&](uint8_t Rgba::* c) {
    const double top = lerp(p00.*c, p10.*c, fx), bottom = lerp(p01.*c, p11.*c, fx);
    return byteClamp(lerp(top, bottom, fy));
  };
  out[0] = channel(&Rgba::r);
  out[1] = channel(&Rgba::g);
  out[2] = channel(&Rgba::b);
  out[3] = channel(&Rgba::a);
}

inline Image referenceResize(const Image& img, int64_t width, int64_t height) {
  Image out = newImage(width, height);  // allocated as resizeBilinear does
  if (img.empty() || width == 0 || height == 0) return out;
  const double scaleX = static_cast<double>(img.width) / static_cast<double>(width);
  const double scaleY = static_cast<double>(img.height) / static_cast<double>(height);
  for (int64_t y = 0; y < height; ++y) {
    const double sy = (static_cast<double>(y) + 0.5) * scaleY - 0.5;
    for (int64_t x = 0; x < width; ++x) {
      const double sx = (static_cast<double>(x) + 0.5) * scaleX - 0.5;
      referenceSample(img, sx, sy, out.at(x, y));
    }
  }
  return out;
}

}  // namespace glyphd
