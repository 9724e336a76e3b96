// Image operations and tensor preparation: pure functions, no state, safe to
// call from any number of threads at once on the same source image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "image.h"

namespace glyphd {

// ---- Image primitives ------------------------------------------------------

struct DecodedImage {
  Image image;
  std::string format;  // "png", "jpeg" or "gif"
};

// Decodes an upload, choosing the decoder by the leading bytes. Data that no
// decoder claims fails with "unsupported image format: " + its sniffed
// content type. Images above 100,000,000 pixels (or a side above 65535) are
// refused before any raster is allocated.
Result<DecodedImage> decodeImage(std::span<const uint8_t> data);

// The content type of `data` by the WHATWG MIME Sniffing rules (at most the
// first 512 bytes are looked at).
std::string sniffContentType(std::span<const uint8_t> data);

struct Rgba {
  uint8_t r, g, b, a;
};
// The pixel at absolute coordinates (x, y), which must lie inside the bounds.
Rgba rgbaAt(const Image& img, int64_t x, int64_t y);

// Copies the part of [x0, x1) x [y0, y1) that lies inside the image; an empty
// intersection gives a 1 x 1 transparent raster.
Image cropImage(const Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1);

Image rotate90(const Image& img);   // a quarter turn clockwise
Image rotate180(const Image& img);
Image rotate270(const Image& img);  // a quarter turn counter-clockwise

// Turns the content by `angle` radians clockwise (y downwards) about the
// centre; the result keeps the source's size, uncovered parts are white.
Image rotateBilinear(const Image& img, double angle);

// Scales to width x height with half-pixel centres and edge clamping.
Image resizeBilinear(const Image& img, int64_t width, int64_t height);

double lerp(double a, double b, double t);
uint8_t byteClamp(double v);

// ---- Tensor preparation ----------------------------------------------------

// The most pixels a detection tensor of an open-size model holds (padding
// included). The model's working memory and time grow with its input, so
// this bounds both for any image and any limit setting. It is above what the
// default limit gives a page of up to 1.6 times as high as wide (an A4 page
// at 300 dpi: 1600 x 2272), so such pages keep the limit's size.
inline constexpr int64_t kMaxDetPixels = 2048 * 2048;

// The sizes of a detection tensor: the resized image (newW x newH) in the
// top-left corner of the padded tensor (padW x padH).
struct DetSize {
  int64_t newW = 0, newH = 0;
  int64_t padW = 0, padH = 0;
};

// How far an open-size detection model's input is scaled down: until its
// shorter side (else its longer side) is at most `len` pixels. Never scaled
// up.
struct DetLimit {
  bool shorterSide = false;
  int64_t len = 960;  // positive
};

// inputW/inputH: the detection model's fixed size (the image is fitted into
// it), or 0 for an open one: the limit's size, scaled down further, aspect
// kept, until padW x padH is at most kMaxDetPixels. w and h are > 0.
DetSize detInputSize(int64_t w, int64_t h, int64_t inputW, int64_t inputH, DetLimit limit);

struct DetInput {
  std::vector<float> data;  // 3 x padH x padW, planes B, G, R
  int64_t newW = 0, newH = 0;
  int64_t padW = 0, padH = 0;
  double ratioW = 0, ratioH = 0;
};
// The image at detInputSize's size, normalised, padded with white.
Result<DetInput> prepareDetInput(const Image& img, int64_t inputW, int64_t inputH, DetLimit limit);

struct RecInput {
  std::vector<float> data;  // 3 x height x padW, planes B, G, R
  int64_t padW = 0;
};
// width <= 0: the line's own width rounded up to a multiple of 32, at most
// 4096 columns (a longer line is squeezed to 4096).
Result<RecInput> prepareRecInput(const Image& img, int64_t height, int64_t width);

// 3 x height x width values, planes R, G, B, the image stretched to fit.
Result<std::vector<float>> prepareClsInput(const Image& img, int64_t height, int64_t width);

// The index of the largest of the first row's values (the first wins ties).
Result<int64_t> argmaxOutput(std::span<const int64_t> shape, std::span<const float> values);

// An unwarping model's output as an opaque RGBA raster.
Result<Image> tensorToImage(std::span<const int64_t> shape, std::span<const float> values);
uint8_t floatToByte(float v);

}  // namespace glyphd
