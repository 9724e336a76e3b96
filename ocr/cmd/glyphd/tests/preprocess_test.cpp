/*
 * Tests image preprocessing against plain per-pixel oracles: crop, quarter turns, bilinear resize
 * and rotation, then tensor inputs for detection, recognition and classification, and output
 * conversion. Images are RGBA byte rasters whose bounds start at minX and minY, and at() takes
 * coordinates in those bounds. Every result is expected to start at the origin, which
 * expectSameImage checks. referenceResize and referenceSample come from the support code, and
 * referenceRotate is defined here. Random images use fixed seeds, so every run sees the same
 * inputs.
 */
#include "preprocess.h"
#include "support/reference_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "det.h"

namespace glyphd {
namespace {

// ---- Oracles: the per-pixel formulas, written the plain way ----------------

Image referenceRotate(const Image& img, double angle) {
  // Each output pixel is found by rotating its offset from the centre ((w-1)/2, (h-1)/2) back into
  // the source and sampling there.
  const int64_t w = img.width, h = img.height;
  Image out(w, h);
  const double cx = 0.5 * static_cast<double>(w - 1), cy = 0.5 * static_cast<double>(h - 1);
  const double c = std::cos(angle), s = std::sin(angle);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
      // This is the inverse mapping. For a positive angle, an output pixel right of centre samples
      // from above it, so content moves down on the right: a clockwise turn when y grows downward.
      const double sx = (c * dx + s * dy) + cx, sy = (c * dy - s * dx) + cy;
      // The bounds are inclusive, so a source point exactly on the last row or column is still
      // sampled. Anything outside becomes opaque white (255 in all four bytes).
      if (sx < 0 || sy < 0 || sx > static_cast<double>(w - 1) || sy > static_cast<double>(h - 1)) {
        std::fill_n(out.at(x, y), 4, 255);
      } else {
        referenceSample(img, sx, sy, out.at(x, y));
      }
    }
  return out;
}

// The tensor value of channel value v, step by step in 32-bit float.
float detValue(uint8_t v, float mean, float stddev) {
  // Each step is rounded to float in the order the exact comparisons need. For example, white red
  // with mean 0.485 and stddev 0.229 gives (1 − 0.485) / 0.229 ≈ 2.25.
  float x = static_cast<float>(v) / 255.0f;
  x = x - mean;
  return x / stddev;
}
float symValue(uint8_t v) {
  // The value maps 0 to −1 and 255 to 1.0, the value white padding takes in the recognition
  // tensors.
  float x = static_cast<float>(v) / 255.0f;
  x = x - 0.5f;
  return x * 2.0f;
}

// ---- Helpers ---------------------------------------------------------------

Image randomImage(std::mt19937& rng, int64_t w, int64_t h, int64_t minX = 0, int64_t minY = 0) {
  Image img(w, h);
  img.minX = minX;
  img.minY = minY;
  // All four bytes, alpha included, are uniform over 0..255.
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : img.pix) b = static_cast<uint8_t>(byte(rng));
  return img;
}

// An image whose pixel (x, y) offset is (x, y, x + y, 255): positions are
// readable from colours.
Image gridImage(int64_t w, int64_t h, int64_t minX = 0, int64_t minY = 0) {
  Image img(w, h);
  img.minX = minX;
  img.minY = minY;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // at() takes coordinates inside the bounds, hence minX + x. Channel values wrap past 255
      // through the byte cast.
      uint8_t* p = img.at(minX + x, minY + y);
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x + y), p[3] = 255;
    }
  return img;
}

Image solid(int64_t w, int64_t h, Rgba c) {
  Image img(w, h);
  // Four bytes are copied from c.r onward, which relies on r, g, b and a lying next to each other
  // in Rgba.
  for (size_t i = 0; i < img.pix.size(); i += 4) std::copy_n(&c.r, 4, img.pix.data() + i);
  return img;
}

std::vector<uint8_t> pixel(const Image& img, int64_t x, int64_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Beyond matching sizes and pixels, the result's origin must be (0, 0), whatever the source's minX
// and minY were.
void expectSameImage(const Image& got, const Image& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  EXPECT_EQ(got.minX, 0);
  EXPECT_EQ(got.minY, 0);
  for (int64_t y = 0; y < want.height; ++y)
    for (int64_t x = 0; x < want.width; ++x)
      ASSERT_EQ(pixel(got, x, y), pixel(want, x, y)) << "at (" << x << ", " << y << ")";
}

// ---- Arithmetic ------------------------------------------------------------

TEST(Arithmetic, ByteClampRoundsHalfUpAndClamps) {
  // Halves round up (2.5 gives 3), values clamp to 0..255, and NaN gives 0.
  const std::pair<double, int> cases[] = {{-0.1, 0}, {0.49, 0}, {0.5, 1}, {1.5, 2}, {2.5, 3}, {50.25, 50},
                                          {150.75, 151}, {254.5, 255}, {255, 255}, {300, 255}, {NAN, 0}};
  for (auto [v, want] : cases) EXPECT_EQ(byteClamp(v), want) << v;
  // 50.25 is the value that rounds to 50 in the resize worked example below.
  EXPECT_EQ(lerp(0, 201, 0.25), 50.25);
}

TEST(Arithmetic, FloatToByte) {
  // 0.5 scales to 127.5, which rounds up to 128. Values outside 0..1 clamp, and NaN gives 0.
  const std::pair<float, int> cases[] = {{-0.5f, 0}, {0.0f, 0}, {0.5f, 128}, {1.0f, 255}, {1.5f, 255}, {NAN, 0}};
  for (auto [v, want] : cases) EXPECT_EQ(floatToByte(v), want) << v;
}

// ---- Crop and quarter turns ------------------------------------------------

TEST(Crop, IntersectsWithBoundsAndStartsAtOrigin) {
  // This grid covers x 10..13 and y 20..22. The crop's end corner is exclusive, so (10,20)-(12,21)
  // is 2×1.
  const Image img = gridImage(4, 3, 10, 20);
  Image c = cropImage(img, 10, 20, 12, 21);
  ASSERT_EQ(c.width, 2);
  ASSERT_EQ(c.height, 1);
  EXPECT_EQ(pixel(c, 0, 0), pixel(img, 10, 20));
  EXPECT_EQ(pixel(c, 1, 0), pixel(img, 11, 20));

  // The overlap is x 12..13 and y 21..22, so 2×2, and its (1,1) is the source's (13,22).
  c = cropImage(img, 12, 21, 100, 100);  // sticks out: only the overlap
  ASSERT_EQ(c.width, 2);
  ASSERT_EQ(c.height, 2);
  EXPECT_EQ(pixel(c, 1, 1), pixel(img, 13, 22));

  // These three rectangles do not overlap the image: one ends where the image starts, one starts
  // past its right edge, one has zero width. Each gives a 1×1 transparent black image, not an
  // empty one.
  for (auto [x0, y0, x1, y1] : {std::array<int64_t, 4>{0, 0, 10, 20}, {14, 20, 20, 23}, {11, 21, 11, 22}}) {
    c = cropImage(img, x0, y0, x1, y1);
    ASSERT_EQ(c.width, 1);
    ASSERT_EQ(c.height, 1);
    EXPECT_EQ(pixel(c, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  }
}

TEST(QuarterTurns, MoveCornersAndInvert) {
  const Image img = gridImage(3, 2, 5, 7);  // bounds need not start at 0
  const Image r90 = rotate90(img);
  ASSERT_EQ(r90.width, 2);
  ASSERT_EQ(r90.height, 3);
  // rotate90 turns clockwise: the 3×2 image becomes 2×3, and its top-left goes to the top-right.
  EXPECT_EQ(pixel(r90, 1, 0), pixel(img, 5, 7));  // top-left
  EXPECT_EQ(pixel(r90, 1, 2), pixel(img, 7, 7));  // top-right
  EXPECT_EQ(pixel(r90, 0, 0), pixel(img, 5, 8));  // bottom-left

  const Image r270 = rotate270(img);
  ASSERT_EQ(r270.width, 2);
  // rotate270 turns the other way: the top-left lands bottom-left.
  EXPECT_EQ(pixel(r270, 0, 2), pixel(img, 5, 7));
  EXPECT_EQ(pixel(r270, 0, 0), pixel(img, 7, 7));

  const Image r180 = rotate180(img);
  EXPECT_EQ(pixel(r180, 2, 1), pixel(img, 5, 7));
  EXPECT_EQ(pixel(r180, 0, 0), pixel(img, 7, 8));

  Image plain = img;
  plain.minX = plain.minY = 0;
  // Opposite turns and double half-turns give back the source, moved to the origin.
  expectSameImage(rotate90(rotate270(img)), plain);
  expectSameImage(rotate180(rotate180(img)), plain);
  expectSameImage(rotate90(rotate90(img)), r180);
}

// ---- Bilinear operations ---------------------------------------------------

TEST(Resize, WorkedExamples) {
  Image two(2, 1);
  two.pix = {0, 0, 0, 255, 201, 0, 0, 255};
  // The inner pixels fall 0.25 and 0.75 of the way from 0 to 201, so 50.25 gives 50 and 150.75
  // gives 151. The ends keep the edge values.
  const Image four = resizeBilinear(two, 4, 1);
  ASSERT_EQ(four.width, 4);
  std::vector<int> reds;
  for (int x = 0; x < 4; ++x) reds.push_back(four.at(x, 0)[0]);
  EXPECT_EQ(reds, (std::vector<int>{0, 50, 151, 201}));

  std::mt19937 rng(1);
  const Image img = randomImage(rng, 7, 5, -3, 4);
  Image plain = img;
  plain.minX = plain.minY = 0;
  // At the same size, the pixels come back unchanged and only the origin moves to zero.
  expectSameImage(resizeBilinear(img, 7, 5), plain);

  const Image one = solid(1, 1, {9, 8, 7, 6});
  const Image big = resizeBilinear(one, 5, 3);
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 5; ++x) EXPECT_EQ(pixel(big, x, y), (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST(Resize, EmptySourceOrTarget) {
  // An empty source gives a target-sized all-zero image of 3·2·4 = 24 bytes. A zero or negative
  // target side gives no pixels.
  const Image blank = resizeBilinear(Image(), 3, 2);
  ASSERT_EQ(blank.width, 3);
  ASSERT_EQ(blank.height, 2);
  EXPECT_EQ(blank.pix, std::vector<uint8_t>(24, 0));
  EXPECT_TRUE(resizeBilinear(solid(4, 4, {1, 2, 3, 4}), 0, 5).pix.empty());
  EXPECT_TRUE(resizeBilinear(solid(4, 4, {1, 2, 3, 4}), 3, -1).pix.empty());
}

TEST(Resize, EqualsPerPixelFormulaOnRandomInputs) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int64_t> side(1, 70), offset(-50, 50);
  // Each of the 300 rounds picks sides of 1..70 and origins of −50..50, and the result must match
  // the oracle byte for byte.
  for (int round = 0; round < 300; ++round) {
    const Image img = randomImage(rng, side(rng), side(rng), offset(rng), offset(rng));
    const int64_t w = side(rng), h = side(rng);
    SCOPED_TRACE(::testing::Message() << img.width << "x" << img.height << " -> " << w << "x" << h);
    expectSameImage(resizeBilinear(img, w, h), referenceResize(img, w, h));
  }
  // Odd ratios where a column's two sources may coincide or skip.
  const Image img = randomImage(rng, 1500, 40);
  expectSameImage(resizeBilinear(img, 1800, 48), referenceResize(img, 1800, 48));
  expectSameImage(resizeBilinear(img, 997, 13), referenceResize(img, 997, 13));
}

TEST(RotateBilinear, AngleZeroIsExact) {
  std::mt19937 rng(3);
  const Image img = randomImage(rng, 9, 4, 2, -6);
  Image plain = img;
  plain.minX = plain.minY = 0;
  expectSameImage(rotateBilinear(img, 0), plain);
}

TEST(RotateBilinear, SmallAngleTurnsClockwiseAndFillsWhite) {
  // A black line across a white 200 x 41 image, through the centre row.
  Image img = solid(200, 41, {255, 255, 255, 255});
  // Only the colour bytes become black, and alpha stays 255.
  for (int64_t x = 0; x < 200; ++x) std::fill_n(img.at(x, 20), 3, 0);
  const Image out = rotateBilinear(img, 0.1);
  auto darkestRow = [&](int64_t x) {
    int64_t best = 0;
    for (int64_t y = 1; y < out.height; ++y)
      if (out.at(x, y)[0] < out.at(x, best)[0]) best = y;
    return best;
  };
  // At +0.1 rad, the line's right end lies below row 20 and its left end above it: a clockwise
  // turn.
  EXPECT_GT(darkestRow(170), 20);  // right end moved down
  EXPECT_LT(darkestRow(30), 20);   // left end moved up
  EXPECT_EQ(pixel(out, 199, 0), (std::vector<uint8_t>{255, 255, 255, 255}));  // uncovered corner

  // Transparent content stays transparent black inside; white only outside.
  const Image clear = rotateBilinear(Image(50, 10), 0.3);
  EXPECT_EQ(pixel(clear, 25, 5), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(clear, 0, 9), (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(RotateBilinear, EqualsPerPixelFormula) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> side(1, 60), offset(-9, 9);
  std::uniform_real_distribution<double> angle(-1.2, 1.2);
  for (int round = 0; round < 100; ++round) {
    const Image img = randomImage(rng, side(rng), side(rng), offset(rng), offset(rng));
    const double a = angle(rng);
    SCOPED_TRACE(::testing::Message() << img.width << "x" << img.height << " angle " << a);
    expectSameImage(rotateBilinear(img, a), referenceRotate(img, a));
  }
  // A zero-width image gives no pixels, and a NaN angle gives white even at the centre.
  EXPECT_EQ(rotateBilinear(Image(0, 3), 1).pix.size(), 0u);
  const Image nan = rotateBilinear(solid(3, 3, {0, 0, 0, 255}), NAN);
  EXPECT_EQ(pixel(nan, 1, 1), (std::vector<uint8_t>{255, 255, 255, 255}));
}

// ---- Detection input -------------------------------------------------------

struct DetCase {
  // The fields are: the source size, the model's input size (0 for open), the limit kind and
  // length, then the expected resized size, the padded size and the new/old ratios.
  int64_t w, h, inputW, inputH;
  std::string kind;
  int64_t limit;
  int64_t newW, newH, padW, padH;
  double ratioW, ratioH;
};

TEST(DetInput, Sizing) {
  // Take 2000×1500. "min" 960 scales by 960/1500 = 0.64 to 1280×960. "max" 960 scales by 960/2000
  // = 0.48 to 960×720, and 720 pads up to 736. 1000×500 under "min" keeps its size and pads to
  // 1024×512. Surrounding whitespace and case in the kind are ignored, but an inner space or an
  // unknown word acts as "max". Limits of 0 and −5 give the same result as 960. A fixed 640×640
  // input fits 1280×320 at 0.5 and enlarges 320×160 by 2.
  const DetCase cases[] = {
      {1000, 500, 0, 0, "min", 960, 1000, 500, 1024, 512, 1, 1},
      {2000, 1500, 0, 0, "min", 960, 1280, 960, 1280, 960, 0.64, 0.64},
      {2000, 1500, 0, 0, "max", 960, 960, 720, 960, 736, 0.48, 0.48},
      {2000, 1500, 0, 0, "", 960, 960, 720, 960, 736, 0.48, 0.48},
      {2000, 1500, 0, 0, "whatever", 960, 960, 720, 960, 736, 0.48, 0.48},
      {2000, 1500, 0, 0, " \tMIN\xE3\x80\x80", 960, 1280, 960, 1280, 960, 0.64, 0.64},
      {2000, 1500, 0, 0, "M\xC4\xB0N", 960, 1280, 960, 1280, 960, 0.64, 0.64},
      {2000, 1500, 0, 0, "mi n", 960, 960, 720, 960, 736, 0.48, 0.48},
      {2000, 1500, 0, 0, "min", 0, 1280, 960, 1280, 960, 0.64, 0.64},
      {2000, 1500, 0, 0, "min", -5, 1280, 960, 1280, 960, 0.64, 0.64},
      {1000, 333, 0, 0, "max", 500, 500, 167, 512, 192, 0.5, 167.0 / 333},
      {10000, 3, 0, 0, "max", 960, 960, 1, 960, 32, 0.096, 1.0 / 3},
      {1, 1, 0, 0, "min", 960, 1, 1, 32, 32, 1, 1},
      {960, 700, 0, 0, "max", 960, 960, 700, 960, 704, 1, 1},
      {1280, 320, 640, 640, "min", 960, 640, 160, 640, 640, 0.5, 0.5},
      {320, 160, 640, 640, "min", 960, 640, 320, 640, 640, 2, 2},
      {2000, 1500, 640, 0, "min", 960, 1280, 960, 1280, 960, 0.64, 0.64},  // one side only: dynamic
  };
  for (const DetCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.kind << " " << c.limit);
    Config cfg;
    cfg.DetLimitType = c.kind;
    cfg.DetLimitLen = c.limit;
    auto in = prepareDetInput(solid(c.w, c.h, {10, 20, 30, 255}), c.inputW, c.inputH, detParams(cfg).limit);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->newW, c.newW);
    EXPECT_EQ(in->newH, c.newH);
    EXPECT_EQ(in->padW, c.padW);
    EXPECT_EQ(in->padH, c.padH);
    EXPECT_DOUBLE_EQ(in->ratioW, c.ratioW);
    EXPECT_DOUBLE_EQ(in->ratioH, c.ratioH);
    // The tensor is three planes of padW × padH.
    EXPECT_EQ(in->data.size(), static_cast<size_t>(3 * c.padW * c.padH));
  }
}

// Prepared pages (the upload plus a 20-pixel border on every side) at the
// default settings, and limits a request may ask for. Sizes only: a raster of
// the largest shapes would take 400 MB.
TEST(DetInput, PixelBudgetBoundsTheTensor) {
  // An A4 page at 300 dpi keeps the size the limit alone gives it.
  const DetSize a4 = detInputSize(2480 + 40, 3508 + 40, 0, 0, detParams(Config{}).limit);
  EXPECT_EQ(a4.newW, 1600);
  EXPECT_EQ(a4.newH, 2253);
  EXPECT_EQ(a4.padW, 1600);
  EXPECT_EQ(a4.padH, 2272);

  struct Case {
    int64_t w, h;
    const char* kind;
    int64_t limit;
  };
  // The first four cases are not scaled by "min", since their shorter side is under 1600. Their
  // area alone exceeds kMaxDetPixels, so only the pixel budget shrinks them.
  const Case overBudget[] = {
      {65535 + 40, 1500 + 40, "min", 1600},  // "min": the shorter side is under the limit
      {1500 + 40, 65535 + 40, "min", 1600},
      {70 + 40, 65535 + 40, "min", 1600},
      {400 + 40, 65535 + 40, "min", 1600},
      {10000 + 40, 10000 + 40, "max", 60000},  // a limit asked for by a request
      {10000 + 40, 10000 + 40, "min", 1 << 30},
      {1, 10'000'000, "min", 1600},  // padding alone is 32 times the image
  };
  for (const Case& c : overBudget) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.kind << " " << c.limit);
    Config cfg;
    cfg.DetLimitType = c.kind;
    cfg.DetLimitLen = c.limit;
    const DetSize s = detInputSize(c.w, c.h, 0, 0, detParams(cfg).limit);
    EXPECT_LE(s.padW * s.padH, kMaxDetPixels);
    // Scaled no further than the budget needs: one more step of padding
    // either way would not fit.
    EXPECT_GT((s.padW + 32) * (s.padH + 32), kMaxDetPixels);
    // Padding rounds each resized side up to a multiple of 32.
    EXPECT_EQ(s.padW, (s.newW + 31) / 32 * 32);
    EXPECT_EQ(s.padH, (s.newH + 31) / 32 * 32);
    // One ratio for both sides: each rounded side is within half a pixel
    // of w * ratio and h * ratio (or raised to 1).
    const double ratio = static_cast<double>(std::max(s.newW, s.newH)) / static_cast<double>(std::max(c.w, c.h));
    EXPECT_NEAR(static_cast<double>(s.newW), std::max(static_cast<double>(c.w) * ratio, 1.0), 1.0);
    EXPECT_NEAR(static_cast<double>(s.newH), std::max(static_cast<double>(c.h) * ratio, 1.0), 1.0);
  }

  // The tensor itself, of an image that the "min" rule leaves at full size.
  auto in = prepareDetInput(solid(4000, 1200, {90, 90, 90, 255}), 0, 0, detParams(Config{}).limit);
  ASSERT_TRUE(in.has_value());
  EXPECT_LE(in->padW * in->padH, kMaxDetPixels);
  EXPECT_LT(in->newW, 4000);
  EXPECT_EQ(in->data.size(), static_cast<size_t>(3 * in->padW * in->padH));
  EXPECT_DOUBLE_EQ(in->ratioW, static_cast<double>(in->newW) / 4000);
  EXPECT_DOUBLE_EQ(in->ratioH, static_cast<double>(in->newH) / 1200);
  EXPECT_NEAR(in->ratioW, in->ratioH, 1.0 / 1200);
}

TEST(DetInput, PlanesAreNormalisedBgrWithWhitePadding) {
  std::mt19937 rng(5);
  Image img = randomImage(rng, 45, 37, 3, 3);
  // (3,3) is the top-left pixel, since the origin is (3,3). Zeroing all four bytes makes it
  // transparent.
  std::fill_n(img.at(3, 3), 4, 0);  // a transparent pixel reads black
  Config cfg;
  cfg.DetLimitType = "max";
  cfg.DetLimitLen = 40;
  auto in = prepareDetInput(img, 0, 0, detParams(cfg).limit);
  ASSERT_TRUE(in.has_value());
  // Under "max" 40, 45×37 scales by 40/45 to 40×32.9, which rounds to 33. Both sides then pad up
  // to 64.
  ASSERT_EQ(in->newW, 40);
  ASSERT_EQ(in->newH, 33);
  ASSERT_EQ(in->padW, 64);
  ASSERT_EQ(in->padH, 64);
  const Image resized = referenceResize(img, 40, 33);
  // The planes come in BGR order, so plane p reads RGBA channel 2 − p, and the means and stddevs
  // are listed in that order.
  const float mean[3] = {0.406f, 0.456f, 0.485f}, stddev[3] = {0.225f, 0.224f, 0.229f};
  const size_t plane = 64 * 64;
  for (int p = 0; p < 3; ++p)
    for (int64_t y = 0; y < 64; ++y)
      for (int64_t x = 0; x < 64; ++x) {
        // Outside the resized area the tensor holds normalised white.
        const uint8_t v = (x < 40 && y < 33) ? resized.at(x, y)[2 - p] : 255;
        ASSERT_EQ(in->data[p * plane + static_cast<size_t>(y * 64 + x)], detValue(v, mean[p], stddev[p]))
            << "plane " << p << " at (" << x << ", " << y << ")";
      }

  // A 1 x 1 transparent image: one black pixel in a white 32 x 32 tensor.
  in = prepareDetInput(Image(1, 1), 0, 0, detParams(Config{}).limit);
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(in->data.size(), 3u * 32 * 32);
  EXPECT_NEAR(in->data[0], -1.80f, 0.01f);                 // black B
  EXPECT_NEAR(in->data[2 * 1024], -2.12f, 0.01f);          // black R
  EXPECT_NEAR(in->data[1], 2.64f, 0.01f);                  // white B
  EXPECT_NEAR(in->data[1024 + 32], 2.43f, 0.01f);          // white G
  EXPECT_NEAR(in->data[2 * 1024 + 1023], 2.25f, 0.01f);    // white R
}

// ---- Recognition and classifier input --------------------------------------

TEST(RecInput, WidthFollowsAspectWithWhitePadding) {
  std::mt19937 rng(9);
  const Image line = randomImage(rng, 100, 32);
  // At height 48, the 100×32 line becomes 150 wide (100·48/32). The remaining columns, up to the
  // fixed 320, are 1.0, which is white under symValue.
  auto in = prepareRecInput(line, 48, 320);
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(in->padW, 320);
  ASSERT_EQ(in->data.size(), 3u * 48 * 320);
  const Image resized = referenceResize(line, 150, 48);
  for (int p = 0; p < 3; ++p)
    for (int64_t y = 0; y < 48; ++y)
      for (int64_t x = 0; x < 320; ++x) {
        const float want = x < 150 ? symValue(resized.at(x, y)[2 - p]) : 1.0f;
        ASSERT_EQ(in->data[static_cast<size_t>(p * 48 * 320 + y * 320 + x)], want)
            << "plane " << p << " at (" << x << ", " << y << ")";
      }

  auto open = prepareRecInput(line, 48, 0);
  ASSERT_TRUE(open.has_value());
  // With an open width, the 150 columns are padded only to 160. Column 149 matches the fixed-width
  // tensor, and column 150 is padding.
  EXPECT_EQ(open->padW, 160);
  EXPECT_EQ(open->data[10 * 160 + 149], in->data[10 * 320 + 149]);
  EXPECT_EQ(open->data[10 * 160 + 150], 1.0f);
}

TEST(RecInput, LongLinesAreSqueezed) {
  std::mt19937 rng(11);
  struct Case {
    int64_t w, h, width, padW;
  } cases[] = {
      {1000, 20, 320, 320},   // fixed width
      {5000, 48, 0, 4096},    // open width, at the cap
      {65535, 4, 0, 4096},    // would be 786,432 columns
  };
  // Lines wider than the target are squeezed to exactly padW: 1000×20 at height 48 would be 2400
  // wide and becomes 320. Open widths stop at 4096.
  for (auto c : cases) {
    SCOPED_TRACE(c.w);
    const Image line = randomImage(rng, c.w, c.h);
    auto in = prepareRecInput(line, 48, c.width);
    ASSERT_TRUE(in.has_value());
    ASSERT_EQ(in->padW, c.padW);
    ASSERT_EQ(in->data.size(), static_cast<size_t>(3 * 48 * c.padW));
    const Image squeezed = referenceResize(line, c.padW, 48);
    for (int64_t x : {int64_t{0}, c.padW / 2, c.padW - 1})
      EXPECT_EQ(in->data[static_cast<size_t>(47 * c.padW + x)], symValue(squeezed.at(x, 47)[2]));
  }
  // Open width just under the cap keeps the aspect ratio.
  auto in = prepareRecInput(solid(4000, 48, {0, 0, 0, 255}), 48, 0);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->padW, 4000);
}

TEST(ClsInput, StretchedRgbPlanes) {
  std::mt19937 rng(13);
  const Image img = randomImage(rng, 31, 17);
  // The arguments are height 24 and width 20. The image is stretched to exactly that size, with no
  // padding and no kept aspect.
  auto data = prepareClsInput(img, 24, 20);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 3u * 24 * 20);
  const Image resized = referenceResize(img, 20, 24);
  for (int p = 0; p < 3; ++p)
    for (int64_t y = 0; y < 24; ++y)
      for (int64_t x = 0; x < 20; ++x)
        ASSERT_EQ((*data)[static_cast<size_t>(p * 24 * 20 + y * 20 + x)], symValue(resized.at(x, y)[p]));
}

TEST(TensorInputs, RefuseEmptyImages) {
  // A zero side on either axis, or a default Image, is refused with one message by all three
  // inputs.
  for (const Image& img : {Image(), Image(0, 5), Image(5, 0)}) {
    EXPECT_EQ(prepareDetInput(img, 0, 0, detParams(Config{}).limit).error().message, "invalid image size");
    EXPECT_EQ(prepareRecInput(img, 48, 320).error().message, "invalid image size");
    EXPECT_EQ(prepareClsInput(img, 224, 224).error().message, "invalid image size");
  }
}

// ---- Output conversion -----------------------------------------------------

TEST(ArgmaxOutput, FirstRowAndFirstMaximum) {
  const float values[] = {0.1f, 0.7f, 0.7f, 0.2f, 9, 9, 9, 9};
  // Only the first row counts, and a tie returns the first index: 0.7 at 1 beats 0.7 at 2, and
  // three 5s give 0.
  EXPECT_EQ(argmaxOutput(std::vector<int64_t>{1, 4}, std::span(values, 4)).value(), 1);
  EXPECT_EQ(argmaxOutput(std::vector<int64_t>{1, 2, 4}, values).value(), 1);
  EXPECT_EQ(argmaxOutput(std::vector<int64_t>{1, 3}, std::vector<float>{5, 5, 5}).value(), 0);

  EXPECT_EQ(argmaxOutput({}, values).error().message, "invalid output");
  EXPECT_EQ(argmaxOutput(std::vector<int64_t>{1, 4}, {}).error().message, "invalid output");
  // A zero-length row is invalid. So is a row of 9 when only 8 values are given.
  EXPECT_EQ(argmaxOutput(std::vector<int64_t>{1, 0}, values).error().message, "invalid output shape");
  EXPECT_EQ(argmaxOutput(std::vector<int64_t>{1, 9}, values).error().message, "invalid output shape");
}

TEST(TensorToImage, Layouts) {
  // 2 x 2 image, pixel i has R = i/10, G = 0.5, B = 1.5 (clamped).
  std::vector<float> planar, interleaved;
  for (int i = 0; i < 4; ++i) planar.push_back(i / 10.0f);
  planar.insert(planar.end(), 4, 0.5f);
  planar.insert(planar.end(), 4, 1.5f);
  for (int i = 0; i < 4; ++i) interleaved.insert(interleaved.end(), {i / 10.0f, 0.5f, 1.5f});

  // The planar layouts are [1,3,H,W] and [3,H,W], and the interleaved ones are [1,H,W,3] and
  // [H,W,3]. Through floatToByte, G 0.5 becomes 128 and B 1.5 clamps to 255, with alpha 255.
  const std::pair<std::vector<int64_t>, const std::vector<float>*> cases[] = {
      {{1, 3, 2, 2}, &planar}, {{1, 2, 2, 3}, &interleaved}, {{3, 2, 2}, &planar}, {{2, 2, 3}, &interleaved}};
  for (const auto& [shape, values] : cases) {
    auto img = tensorToImage(shape, *values);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->width, 2);
    ASSERT_EQ(img->height, 2);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(pixel(*img, i % 2, i / 2), (std::vector<uint8_t>{floatToByte(i / 10.0f), 128, 255, 255}));
  }

  // [1, 3, 4, 3]: planar with height 4 and width 3, though dimension 3 is 3 too.
  auto img = tensorToImage(std::vector<int64_t>{1, 3, 4, 3}, std::vector<float>(36, -0.5f));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 3);
  EXPECT_EQ(img->height, 4);
  EXPECT_EQ(pixel(*img, 2, 3), (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(TensorToImage, Errors) {
  const std::vector<float> values(48, 0.5f);
  // One channel and rank 2 are not supported, and a zero extent is invalid. 1×3×4×5 needs 60
  // values, but only 48 are given. The 2^40 extents, whose product is past any buffer, are also
  // reported as too few values.
  const std::pair<std::vector<int64_t>, std::string> cases[] = {
      {{1, 1, 4, 4}, "unsupported unwarp output shape"},
      {{3, 4}, "unsupported unwarp output shape"},
      {{1, 3, 0, 4}, "invalid unwarp output size"},
      {{0, 4, 3}, "invalid unwarp output size"},
      {{1, 3, 4, 5}, "unwarp output holds fewer values than its shape"},
      {{1, 3, int64_t{1} << 40, int64_t{1} << 40}, "unwarp output holds fewer values than its shape"},
  };
  for (const auto& [shape, message] : cases) EXPECT_EQ(tensorToImage(shape, values).error().message, message);
}

}  // namespace
}  // namespace glyphd
