// Image operations and tensor preparation.
//
// Every bilinear value here is computed with the same double-precision steps
// as the per-pixel formula (two horizontal lerps, one vertical lerp, then
// byteClamp), so the fast paths below are bit-identical to it; they only hoist
// the per-column and per-row work out of the pixel loop.
#include "preprocess.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "buffers.h"
#include "utils.h"

namespace glyphd {

Rgba rgbaAt(const Image& img, int64_t x, int64_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

Image cropImage(const Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  const int64_t ix0 = std::max(x0, img.minX), iy0 = std::max(y0, img.minY);
  const int64_t ix1 = std::min(x1, img.maxX()), iy1 = std::min(y1, img.maxY());
  if (ix0 >= ix1 || iy0 >= iy1) return Image(1, 1);
  Image out = newImage(ix1 - ix0, iy1 - iy0);
  const size_t rowBytes = static_cast<size_t>(out.width) * 4;
  for (int64_t y = iy0; y < iy1; ++y) std::memcpy(out.at(0, y - iy0), img.at(ix0, y), rowBytes);
  return out;
}

namespace {

// Copies every source pixel to the result position that `to` gives for its
// offset (x, y) within the source.
template <typename Map>
Image turn(const Image& img, int64_t outW, int64_t outH, Map to) {
  Image out = newImage(outW, outH);
  const uint8_t* src = img.pix.data();
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x, src += 4) {
      auto [ox, oy] = to(x, y);
      std::memcpy(out.at(ox, oy), src, 4);
    }
  return out;
}

}  // namespace

Image rotate90(const Image& img) {
  const int64_t h = img.height;
  return turn(img, h, img.width, [h](int64_t x, int64_t y) { return std::pair{h - 1 - y, x}; });
}

Image rotate180(const Image& img) {
  const int64_t w = img.width, h = img.height;
  return turn(img, w, h, [w, h](int64_t x, int64_t y) { return std::pair{w - 1 - x, h - 1 - y}; });
}

Image rotate270(const Image& img) {
  const int64_t w = img.width;
  return turn(img, img.height, w, [w](int64_t x, int64_t y) { return std::pair{y, w - 1 - x}; });
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

uint8_t byteClamp(double v) {
  if (v < 0 || std::isnan(v)) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(v + 0.5);
}

namespace {

// ---- Whole-pixel arithmetic ------------------------------------------------
// The bilinear steps on the four channels of a pixel at once, in double
// precision and in the formula's order (subtract, multiply, add), so results
// are bit-identical to lerp and byteClamp. Every lerp here has a weight in
// [0, 1] and ends within a rounding error of its two inputs, which lie in
// [0, 255]; byteClamp therefore reduces to adding 0.5 and truncating.

#if defined(__SSE2__)

struct Px {
  __m128d rg, ba;
};

inline Px loadPx(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i x = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero);
  return {_mm_cvtepi32_pd(x), _mm_cvtepi32_pd(_mm_srli_si128(x, 8))};
}
inline Px loadPx(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
inline void storePx(double* p, Px v) {
  _mm_storeu_pd(p, v.rg);
  _mm_storeu_pd(p + 2, v.ba);
}
inline Px lerpPx(Px a, Px b, double t) {
  const __m128d tt = _mm_set1_pd(t);
  return {_mm_add_pd(a.rg, _mm_mul_pd(_mm_sub_pd(b.rg, a.rg), tt)),
          _mm_add_pd(a.ba, _mm_mul_pd(_mm_sub_pd(b.ba, a.ba), tt))};
}
inline void storeBytes(uint8_t* p, Px v) {
  const __m128d half = _mm_set1_pd(0.5);
  __m128i x = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(v.rg, half)), _mm_cvttpd_epi32(_mm_add_pd(v.ba, half)));
  x = _mm_packus_epi16(_mm_packs_epi32(x, x), x);
  const int32_t out = _mm_cvtsi128_si32(x);
  std::memcpy(p, &out, 4);
}

#else

struct Px {
  double c[4];
};

inline Px loadPx(const uint8_t* p) { return {{double(p[0]), double(p[1]), double(p[2]), double(p[3])}}; }
inline Px loadPx(const double* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void storePx(double* p, Px v) { std::memcpy(p, v.c, sizeof v.c); }
inline Px lerpPx(Px a, Px b, double t) {
  Px r;
  for (int k = 0; k < 4; ++k) r.c[k] = a.c[k] + (b.c[k] - a.c[k]) * t;
  return r;
}
inline void storeBytes(uint8_t* p, Px v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v.c[k] + 0.5);
}

#endif

}  // namespace

Image rotateBilinear(const Image& img, double angle) {
  const int64_t w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return Image(std::max<int64_t>(w, 0), std::max<int64_t>(h, 0));
  Image out = newImage(w, h);
  const double cx = 0.5 * static_cast<double>(w - 1), cy = 0.5 * static_cast<double>(h - 1);
  const double c = std::cos(angle), s = std::sin(angle);
  const double maxX = static_cast<double>(w - 1), maxY = static_cast<double>(h - 1);
  // The products of the column offsets, once per call; each pixel's position
  // is still the formula's (c*dx + s*dy) + cx and (c*dy - s*dx) + cy.
  std::vector<double> cdx(static_cast<size_t>(w)), sdx(static_cast<size_t>(w));
  for (int64_t x = 0; x < w; ++x) {
    const double dx = static_cast<double>(x) - cx;
    cdx[static_cast<size_t>(x)] = c * dx;
    sdx[static_cast<size_t>(x)] = s * dx;
  }
  const size_t stride = static_cast<size_t>(w) * 4;
  uint8_t* dst = out.pix.data();
  for (int64_t y = 0; y < h; ++y) {
    const double dy = static_cast<double>(y) - cy;
    const double sdy = s * dy, cdy = c * dy;
    for (size_t x = 0; x < static_cast<size_t>(w); ++x, dst += 4) {
      const double sx = (cdx[x] + sdy) + cx;
      const double sy = (cdy - sdx[x]) + cy;
      // Written as "inside" so that a NaN position (a NaN angle) counts as outside.
      if (!(sx >= 0 && sy >= 0 && sx <= maxX && sy <= maxY)) {
        std::memset(dst, 255, 4);
        continue;
      }
      // Non-negative here, so truncation is floor.
      const int64_t x0 = static_cast<int64_t>(sx), y0 = static_cast<int64_t>(sy);
      const double fx = sx - static_cast<double>(x0), fy = sy - static_cast<double>(y0);
      const int64_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
      const uint8_t* r0 = img.pix.data() + static_cast<size_t>(y0) * stride;
      const uint8_t* r1 = img.pix.data() + static_cast<size_t>(y1) * stride;
      const Px top = lerpPx(loadPx(r0 + x0 * 4), loadPx(r0 + x1 * 4), fx);
      const Px bottom = lerpPx(loadPx(r1 + x0 * 4), loadPx(r1 + x1 * 4), fx);
      storeBytes(dst, lerpPx(top, bottom, fy));
    }
  }
  return out;
}

namespace {

// The two source indices and the weight of one result column (or row).
struct Tap {
  int64_t i0, i1;
  double f;
};

// Half-pixel-centre taps for scaling srcLen samples to dstLen, clamped to the
// edges; the same arithmetic as the per-pixel formula.
std::vector<Tap> makeTaps(int64_t srcLen, int64_t dstLen) {
  std::vector<Tap> taps(static_cast<size_t>(dstLen));
  const double scale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
  for (int64_t i = 0; i < dstLen; ++i) {
    const double s = (static_cast<double>(i) + 0.5) * scale - 0.5;
    const int64_t i0 = static_cast<int64_t>(std::floor(s));
    taps[static_cast<size_t>(i)] = {std::max<int64_t>(i0, 0), std::min(i0 + 1, srcLen - 1),
                                    s - static_cast<double>(i0)};
  }
  return taps;
}

// Produces the rows of a bilinear resize one at a time. Each source row is
// interpolated horizontally once and kept while the next result rows still
// need it (enlargements reuse a row many times).
class Resampler {
 public:
  Resampler(const Image& src, int64_t width, int64_t height)
      : src_(src), cols_(makeTaps(src.width, width)), rows_(makeTaps(src.height, height)) {
    for (auto& c : cache_) c.values.resize(static_cast<size_t>(width) * 4);
  }

  // Writes result row y as width RGBA pixels to out.
  void row(int64_t y, uint8_t* out) {
    const Tap& t = rows_[static_cast<size_t>(y)];
    const double* top = horizontal(t.i0, t.i1);
    const double* bottom = horizontal(t.i1, t.i0);
    const size_t n = cols_.size() * 4;
    for (size_t i = 0; i < n; i += 4) storeBytes(out + i, lerpPx(loadPx(top + i), loadPx(bottom + i), t.f));
  }

 private:
  struct CachedRow {
    int64_t index = -1;
    std::vector<double> values;
  };

  // Source row sy interpolated horizontally; never evicts row `keep`.
  const double* horizontal(int64_t sy, int64_t keep) {
    for (auto& c : cache_)
      if (c.index == sy) return c.values.data();
    // Rows are asked for in order, so the lower cached index is done with.
    const bool first = cache_[1].index == keep || (cache_[0].index != keep && cache_[0].index < cache_[1].index);
    CachedRow& c = first ? cache_[0] : cache_[1];
    c.index = sy;
    const uint8_t* r = src_.pix.data() + static_cast<size_t>(sy) * static_cast<size_t>(src_.width) * 4;
    double* v = c.values.data();
    for (const Tap& t : cols_) {
      storePx(v, lerpPx(loadPx(r + t.i0 * 4), loadPx(r + t.i1 * 4), t.f));
      v += 4;
    }
    return c.values.data();
  }

  const Image& src_;
  std::vector<Tap> cols_, rows_;
  std::array<CachedRow, 2> cache_;
};

}  // namespace

Image resizeBilinear(const Image& img, int64_t width, int64_t height) {
  Image out = newImage(std::max<int64_t>(width, 0), std::max<int64_t>(height, 0));
  if (img.empty() || out.empty()) return out;
  Resampler resampler(img, out.width, out.height);
  const size_t stride = static_cast<size_t>(out.width) * 4;
  for (int64_t y = 0; y < out.height; ++y) resampler.row(y, out.pix.data() + static_cast<size_t>(y) * stride);
  return out;
}

// ---- Tensor preparation ----------------------------------------------------

namespace {

// The tensor value of every 8-bit channel value: tensors are written through
// these tables, which hold exactly the step-by-step 32-bit results.
using ValueTable = std::array<float, 256>;

ValueTable normalizeTable(float mean, float stddev) {
  ValueTable t;
  for (int v = 0; v < 256; ++v) {
    float x = static_cast<float>(v) / 255.0f;
    x = x - mean;
    t[static_cast<size_t>(v)] = x / stddev;
  }
  return t;
}

// (v / 255 - 0.5) * 2: black -1, white 1.
ValueTable symmetricTable() {
  ValueTable t;
  for (int v = 0; v < 256; ++v) {
    float x = static_cast<float>(v) / 255.0f;
    x = x - 0.5f;
    t[static_cast<size_t>(v)] = x * 2.0f;
  }
  return t;
}

// Writes a planeW x planeH tensor whose top-left imgW x imgH corner is img
// (resized on the fly) and whose rest is white. Plane p takes channel
// channelOf[p] (0 R, 1 G, 2 B) through table[p].
void writePlanes(const Image& img, int64_t imgW, int64_t imgH, int64_t planeW, int64_t planeH,
                 const std::array<int, 3>& channelOf, const std::array<const ValueTable*, 3>& table,
                 float* data) {
  const size_t plane = static_cast<size_t>(planeW) * static_cast<size_t>(planeH);
  float* planes[3] = {data, data + plane, data + 2 * plane};
  std::vector<uint8_t> row(static_cast<size_t>(imgW) * 4);
  Resampler resampler(img, imgW, imgH);
  for (int64_t y = 0; y < planeH; ++y) {
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(planeW);
    int64_t x = 0;
    if (y < imgH) {
      resampler.row(y, row.data());
      for (int p = 0; p < 3; ++p) {
        const ValueTable& t = *table[p];
        const uint8_t* px = row.data() + channelOf[p];
        float* dst = planes[p] + base;
        for (x = 0; x < imgW; ++x) dst[x] = t[px[x * 4]];
      }
    }
    for (int p = 0; p < 3; ++p) std::fill(planes[p] + base + x, planes[p] + base + planeW, (*table[p])[255]);
  }
}

// Rounds half away from zero, at least 1.
int64_t roundSide(double v) { return std::max<int64_t>(static_cast<int64_t>(std::round(v)), 1); }

int64_t roundUp32(int64_t v) { return std::max<int64_t>((v + 31) / 32 * 32, 32); }

}  // namespace

DetSize detInputSize(int64_t w, int64_t h, int64_t inputW, int64_t inputH, DetLimit limit) {
  const double fw = static_cast<double>(w), fh = static_cast<double>(h);
  if (inputW > 0 && inputH > 0) {
    double ratio = std::min(static_cast<double>(inputW) / fw, static_cast<double>(inputH) / fh);
    if (ratio <= 0) ratio = 1;
    return {roundSide(fw * ratio), roundSide(fh * ratio), inputW, inputH};
  }
  const double len = static_cast<double>(limit.len);
  const double side = limit.shorterSide ? std::min(fw, fh) : std::max(fw, fh);
  double ratio = side > len ? len / side : 1;
  for (;;) {
    DetSize s{roundSide(fw * ratio), roundSide(fh * ratio), 0, 0};
    s.padW = roundUp32(s.newW);
    s.padH = roundUp32(s.newH);
    const double pixels = static_cast<double>(s.padW) * static_cast<double>(s.padH);
    if (pixels <= static_cast<double>(kMaxDetPixels)) return s;
    // Over the budget: scale by the square root of the excess. Padding and
    // rounding can leave it just over, so every step shrinks by at least
    // 0.1 %; a 1 x 1 result (32 x 32 tensor) always fits.
    ratio *= std::min(std::sqrt(static_cast<double>(kMaxDetPixels) / pixels), 0.999);
  }
}

Result<DetInput> prepareDetInput(const Image& img, int64_t inputW, int64_t inputH, DetLimit limit) {
  const int64_t w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return fail("invalid image size");
  const double fw = static_cast<double>(w), fh = static_cast<double>(h);
  const DetSize size = detInputSize(w, h, inputW, inputH, limit);
  DetInput in;
  in.newW = size.newW;
  in.newH = size.newH;
  in.padW = size.padW;
  in.padH = size.padH;
  in.ratioW = static_cast<double>(in.newW) / fw;
  in.ratioH = static_cast<double>(in.newH) / fh;

  // Planes B, G, R, each with its own mean and standard deviation.
  const ValueTable b = normalizeTable(0.406f, 0.225f), g = normalizeTable(0.456f, 0.224f),
                   r = normalizeTable(0.485f, 0.229f);
  resizeFresh(in.data, 3 * static_cast<size_t>(in.padW) * static_cast<size_t>(in.padH));
  // The image never exceeds the tensor (the ratio fits it to the model), but
  // the bound is kept whatever the rounding.
  writePlanes(img, std::min(in.newW, in.padW), std::min(in.newH, in.padH), in.padW, in.padH, {2, 1, 0},
              {&b, &g, &r}, in.data.data());
  return in;
}

Result<RecInput> prepareRecInput(const Image& img, int64_t height, int64_t width) {
  constexpr double kMaxOpenWidth = 4096;
  const int64_t w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return fail("invalid image size");
  height = std::max<int64_t>(height, 0);
  const double newW = std::max(std::ceil(static_cast<double>(height) / static_cast<double>(h) * static_cast<double>(w)), 1.0);
  RecInput in;
  in.padW = width > 0 ? width : static_cast<int64_t>(std::min(std::ceil(newW / 32) * 32, kMaxOpenWidth));
  const int64_t imgW = static_cast<int64_t>(std::min(newW, static_cast<double>(in.padW)));
  const ValueTable t = symmetricTable();
  resizeFresh(in.data, 3 * static_cast<size_t>(in.padW) * static_cast<size_t>(height));
  writePlanes(img, imgW, height, in.padW, height, {2, 1, 0}, {&t, &t, &t}, in.data.data());
  return in;
}

Result<std::vector<float>> prepareClsInput(const Image& img, int64_t height, int64_t width) {
  if (img.width <= 0 || img.height <= 0) return fail("invalid image size");
  height = std::max<int64_t>(height, 0);
  width = std::max<int64_t>(width, 0);
  const ValueTable t = symmetricTable();
  std::vector<float> data;
  resizeFresh(data, 3 * static_cast<size_t>(width) * static_cast<size_t>(height));
  writePlanes(img, width, height, width, height, {0, 1, 2}, {&t, &t, &t}, data.data());
  return data;
}

Result<int64_t> argmaxOutput(std::span<const int64_t> shape, std::span<const float> values) {
  if (shape.empty() || values.empty()) return fail("invalid output");
  const int64_t n = shape.back();
  if (n <= 0 || static_cast<uint64_t>(n) > values.size()) return fail("invalid output shape");
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (values[static_cast<size_t>(i)] > values[static_cast<size_t>(best)]) best = i;
  return best;
}

uint8_t floatToByte(float v) {
  if (!(v >= 0)) return 0;  // negative, or NaN
  if (v > 1) v = 1;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

Result<Image> tensorToImage(std::span<const int64_t> shape, std::span<const float> values) {
  bool planar;
  int64_t h, w;
  if (shape.size() == 4 && shape[1] == 3) {
    planar = true, h = shape[2], w = shape[3];
  } else if (shape.size() == 4 && shape[3] == 3) {
    planar = false, h = shape[1], w = shape[2];
  } else if (shape.size() == 3 && shape[0] == 3) {
    planar = true, h = shape[1], w = shape[2];
  } else if (shape.size() == 3 && shape[2] == 3) {
    planar = false, h = shape[0], w = shape[1];
  } else {
    return fail("unsupported unwarp output shape");
  }
  if (h <= 0 || w <= 0) return fail("invalid unwarp output size");
  // h * w computed only once it is known to fit in the value list.
  if (static_cast<uint64_t>(h) > values.size() / 3 / static_cast<uint64_t>(w))
    return fail("unwarp output holds fewer values than its shape");
  const size_t n = static_cast<size_t>(h) * static_cast<size_t>(w);
  Image out = newImage(w, h);
  uint8_t* dst = out.pix.data();
  for (size_t i = 0; i < n; ++i, dst += 4) {
    const float* v = planar ? nullptr : values.data() + 3 * i;
    dst[0] = floatToByte(planar ? values[i] : v[0]);
    dst[1] = floatToByte(planar ? values[i + n] : v[1]);
    dst[2] = floatToByte(planar ? values[i + 2 * n] : v[2]);
    dst[3] = 255;
  }
  return out;
}

}  // namespace glyphd
