#include "det.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_models.h"
#include "files.h"

namespace glyphd {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace testmodels;

}  // namespace

void PrintTo(const DetBox& b, std::ostream* os) {
  *os << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ") score " << b.score
      << " angle " << b.angle;
}

namespace {

// Post-processing of h x w values with the settings of `cfg`.
std::vector<DetBox> postprocess(std::span<const float> values, int64_t h, int64_t w,
                                const MapGeometry& geometry, const Config& cfg = {}) {
  return postprocessDet({values, h, w}, geometry, detParams(cfg));
}

// A w x h map of zeros.
struct Map {
  int64_t w, h;
  std::vector<float> v;
  Map(int64_t w_, int64_t h_) : w(w_), h(h_), v(static_cast<size_t>(w_ * h_)) {}
  void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, float p) {  // inclusive
    for (int64_t y = y0; y <= y1; ++y)
      for (int64_t x = x0; x <= x1; ++x) v[y * w + x] = p;
  }
  // At one map cell per input pixel, the resized image the map's own size.
  std::vector<DetBox> boxes(const Config& cfg = {}, Bounds b = {}, double ratio = 1) const {
    if (b.maxX == 0) b = {0, 0, w, h};
    return postprocess(v, h, w, {ratio, ratio, w, h, 1, 1, b}, cfg);
  }
};

TEST(PostprocessDet, ATextBlockGivesItsUnclippedPaddedBox) {
  Map m(64, 64);
  m.fill(10, 10, 49, 19, 1.0f);
  auto boxes = m.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The dilated 42 x 12 block: d = 504 / 108 * 1.5 = 7, plus the padding 2.
  EXPECT_EQ(boxes[0], (DetBox{0, 0, 59, 29, 400.0 / 504, 0}));

  // Halving ratios map the same rectangle back at twice the size.
  auto scaled = postprocess(m.v, 64, 64, {0.5, 0.5, 64, 64, 1, 1, {0, 0, 128, 128}});
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0], (DetBox{0, 0, 119, 59, 400.0 / 504, 0}));
}

TEST(PostprocessDet, TheEdgeTrimDropsAThinTailButItsCellsStillCount) {
  Map m(64, 64);
  m.fill(10, 10, 49, 19, 1.0f);
  m.fill(30, 20, 30, 29, 1.0f);  // a one-cell-wide tail below the block
  auto boxes = m.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x0, 0);
  EXPECT_EQ(boxes[0].y1, 29);
  EXPECT_DOUBLE_EQ(boxes[0].score, 410.0 / 534);
  EXPECT_NEAR(boxes[0].angle, 0.00242, 0.00001);
}

TEST(PostprocessDet, TheEdgeTrimDropsAThinFringeAtTheSide) {
  Map m(64, 64);
  m.fill(10, 10, 39, 29, 1.0f);
  m.fill(40, 20, 55, 20, 1.0f);  // a one-cell-high fringe out of the right edge
  auto boxes = m.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // Columns 41..56 of the dilated fringe hold 3 cells, below 22 / 5: the
  // trimmed 32 x 22 block gives d = 704 / 108 * 1.5, dx = dy = 10.
  EXPECT_EQ(boxes[0].x0, 0);
  EXPECT_EQ(boxes[0].y0, 0);
  EXPECT_EQ(boxes[0].x1, 52);
  EXPECT_EQ(boxes[0].y1, 42);
  EXPECT_DOUBLE_EQ(boxes[0].score, 616.0 / 752);
}

TEST(PostprocessDet, AngleFollowsTheMainAxis) {
  Map bar(32, 32);
  bar.fill(10, 5, 12, 24, 1.0f);
  auto vertical = bar.boxes();
  ASSERT_EQ(vertical.size(), 1u);
  EXPECT_DOUBLE_EQ(vertical[0].angle, std::numbers::pi / 2);

  Map slope(64, 64);
  for (int64_t x = 5; x < 55; ++x) slope.fill(x, 5 + x / 2, x, 7 + x / 2, 1.0f);
  auto descending = slope.boxes();
  ASSERT_EQ(descending.size(), 1u);
  EXPECT_NEAR(descending[0].angle, std::atan(0.5), 0.05);
}

TEST(PostprocessDet, ScoreThresholdsAndSizes) {
  Map dot(16, 16);
  dot.fill(5, 5, 5, 5, 0.9f);
  EXPECT_TRUE(dot.boxes().empty());  // score 0.9 / 9 is below 0.3
  Config low;
  low.detBoxThresh = 0.05;
  EXPECT_THAT(dot.boxes(low), ElementsAre(DetBox{1, 1, 9, 9, 0.9f / 9.0, 0}));

  // Unclip ratio 1 or below: the component's rectangle plus the padding.
  Config noUnclip = low;
  noUnclip.detUnclipRatio = 0.5;
  EXPECT_THAT(dot.boxes(noUnclip), ElementsAre(DetBox{2, 2, 8, 8, 0.9f / 9.0, 0}));

  // Any ratio a request may carry grows the box to the whole image at most.
  Config huge = low;
  for (double ratio : {1e3, 1e300, std::numeric_limits<double>::max()}) {
    huge.detUnclipRatio = ratio;
    EXPECT_THAT(dot.boxes(huge), ElementsAre(DetBox{0, 0, 15, 15, 0.9f / 9.0, 0})) << ratio;
  }
  // And so does any padding a setting may carry, up to the largest integer.
  Config padded = low;
  for (int64_t pad : {int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    padded.detBoxPad = pad;
    EXPECT_THAT(dot.boxes(padded), ElementsAre(DetBox{0, 0, 15, 15, 0.9f / 9.0, 0})) << pad;
  }

  // A value equal to the threshold (as a 32-bit float) is not text.
  Map edge(16, 16);
  edge.fill(4, 4, 10, 10, static_cast<float>(0.15));
  EXPECT_TRUE(edge.boxes().empty());
  edge.fill(4, 4, 10, 10, std::nextafter(static_cast<float>(0.15), 1.0f));
  EXPECT_EQ(edge.boxes(low).size(), 1u);

  // Smaller than the minimum size once padded and clamped.
  Config tiny = noUnclip;
  tiny.detBoxPad = 0;
  tiny.detMinSize = 4;
  EXPECT_TRUE(dot.boxes(tiny).empty());
}

TEST(DetParams, SettingsOutOfRangeFallBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double boxThresh, unclip;
    int64_t minSize, pad, limitLen;
    DetParams want;
  } cases[] = {
      {"in range", 0.5, 2.5, 5, 4, 800, {{true, 800}, 0.15f, 0.5, 2.5, 5, 4}},
      {"zero", 0, 1, 0, 0, 0, {{true, 960}, 0.15f, 0.6, 1, 3, 0}},
      {"negative", -1, 0.5, -2, -3, -4, {{true, 960}, 0.15f, 0.6, 1, 3, 0}},
      // NaN passes both tests: a NaN unclip ratio grows no box.
      {"NaN", nan, nan, 3, 2, 1600, {{true, 1600}, 0.15f, nan, nan, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.detBoxThresh = c.boxThresh;
    cfg.detUnclipRatio = c.unclip;
    cfg.detMinSize = c.minSize;
    cfg.detBoxPad = c.pad;
    cfg.detLimitLen = c.limitLen;
    const DetParams p = detParams(cfg);
    EXPECT_EQ(p.limit.shorterSide, c.want.limit.shorterSide);
    EXPECT_EQ(p.limit.len, c.want.limit.len);
    EXPECT_EQ(p.thresh, c.want.thresh);
    EXPECT_THAT(p.boxThresh, ::testing::NanSensitiveDoubleEq(c.want.boxThresh));
    EXPECT_THAT(p.unclip, ::testing::NanSensitiveDoubleEq(c.want.unclip));
    EXPECT_EQ(p.minSize, c.want.minSize);
    EXPECT_EQ(p.pad, c.want.pad);
  }
}

TEST(PostprocessDet, ThresholdsBeyondTheFloatRangeKeepTheirMeaning) {
  Map page(32, 16);
  page.fill(2, 2, 9, 7, 1.0f);
  struct Case {
    double thresh;
    float want;
    size_t boxes;
  } cases[] = {{1e308, FLT_MAX, 0}, {-1e308, -FLT_MAX, 1}, {0.5, 0.5f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thresh);
    Config cfg;
    cfg.detThresh = c.thresh;
    cfg.detBoxThresh = 0.05;  // a box over the whole map scores 0.09
    EXPECT_EQ(detParams(cfg).thresh, c.want);
    EXPECT_EQ(page.boxes(cfg).size(), c.boxes);
  }
  Config cfg;
  cfg.detThresh = std::nan("");
  EXPECT_TRUE(std::isnan(detParams(cfg).thresh));
}

TEST(PostprocessDet, DilationBridgesTwoClearColumnsButNotThree) {
  Config cfg;
  cfg.detBoxThresh = 0.1;
  // A strong block and a weak one: one component averages them, two
  // components merged on one line keep the stronger score.
  Map near(32, 16), far(32, 16);
  near.fill(2, 2, 5, 5, 1.0f);
  near.fill(8, 2, 11, 5, 0.5f);
  far.fill(2, 2, 5, 5, 1.0f);
  far.fill(9, 2, 12, 5, 0.5f);
  auto one = near.boxes(cfg), two = far.boxes(cfg);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].score, 24.0 / 72);
  EXPECT_DOUBLE_EQ(two[0].score, 16.0 / 36);

  // Cells touching at a corner join one component too.
  Map diagonal(32, 16);
  diagonal.fill(2, 2, 5, 5, 1.0f);
  diagonal.fill(8, 8, 11, 11, 0.5f);
  auto joined = diagonal.boxes(cfg);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_DOUBLE_EQ(joined[0].score, 24.0 / 72);
}

TEST(PostprocessDet, MapsTooSmallOrBoxesInThePaddingGiveNothing) {
  Map m(64, 64);
  m.fill(10, 10, 49, 19, 1.0f);
  EXPECT_TRUE(postprocess(m.v, 0, 64, {1, 1, 64, 64, 1, 1, {0, 0, 64, 64}}).empty());
  EXPECT_TRUE(postprocess(m.v, 64, 0, {1, 1, 64, 64, 1, 1, {0, 0, 64, 64}}).empty());
  std::span<const float> shorter(m.v.data(), m.v.size() - 1);
  EXPECT_TRUE(postprocess(shorter, 64, 64, {1, 1, 64, 64, 1, 1, {0, 0, 64, 64}}).empty());
  // Further values (another channel) are ignored.
  std::vector<float> twoChannels = m.v;
  twoChannels.resize(2 * m.v.size(), 1.0f);
  EXPECT_EQ(postprocess(twoChannels, 64, 64, {1, 1, 64, 64, 1, 1, {0, 0, 64, 64}}), m.boxes());
  // The resized image covers only columns 0..7: the block lies in padding.
  Map right(64, 64);
  right.fill(20, 10, 49, 19, 1.0f);
  EXPECT_TRUE(postprocess(right.v, 64, 64, {1, 1, 8, 64, 1, 1, {0, 0, 64, 64}}).empty());
}

TEST(PostprocessDet, QuarterMapsAndOffsetBounds) {
  // One map cell per 4 x 4 input pixels.
  Map m(16, 16);
  m.fill(4, 4, 11, 5, 1.0f);
  Config cfg;
  cfg.detUnclipRatio = 1;
  cfg.detBoxPad = 0;
  auto boxes = postprocess(m.v, 16, 16, {1, 1, 64, 64, 4, 4, {0, 0, 64, 64}}, cfg);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x0, 12);  // dilated columns 3..12
  EXPECT_EQ(boxes[0].x1, 51);
  EXPECT_EQ(boxes[0].y0, 12);
  EXPECT_EQ(boxes[0].y1, 27);

  // An image whose bounds start elsewhere gets boxes in its own coordinates.
  auto moved = postprocess(m.v, 16, 16, {1, 1, 64, 64, 4, 4, {100, 50, 164, 114}}, cfg);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (DetBox{112, 62, 151, 77, boxes[0].score, boxes[0].angle}));
}

TEST(Dilate, GrowsByOneCellPerPassWithinTheMap) {
  const std::vector<uint8_t> corner = {1, 0, 0,  //
                                       0, 0, 0,  //
                                       0, 0, 0,  //
                                       0, 0, 0};
  EXPECT_EQ(dilate(corner, 3, 4, 0), corner);
  EXPECT_THAT(dilate(corner, 3, 4, 1), ElementsAre(1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(dilate(corner, 3, 4, 2), ElementsAre(1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0));
}

DetBox box(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double score = 0.5, double angle = 0) {
  return {x0, y0, x1, y1, score, angle};
}

TEST(MergeBoxes, Rules) {
  struct Case {
    const char* what;
    std::vector<DetBox> in;
    std::vector<DetBox> want;
  } cases[] = {
      {"overlap keeps the first box's score and angle",
       {box(0, 0, 9, 9, 0.5, 0.1), box(2, 2, 11, 11, 0.9, 0.3)},
       {box(0, 0, 11, 11, 0.5, 0.1)}},
      {"a box inside another is used up",
       {box(0, 0, 99, 29, 0.5, 0.1), box(10, 5, 20, 15, 0.9, 0.3)},
       {box(0, 0, 99, 29, 0.5, 0.1)}},
      {"24 of 100 is not above 30%: merged as one line",
       {box(0, 0, 9, 9, 0.5, 0.1), box(7, 2, 16, 11, 0.9, 0.3)},
       {box(0, 0, 16, 11, 0.9, 0.2)}},
      {"gap 20 is one line", {box(0, 0, 9, 9), box(30, 0, 39, 9)}, {box(0, 0, 39, 9)}},
      {"gap 21 is not", {box(0, 0, 9, 9), box(31, 0, 40, 9)}, {box(0, 0, 9, 9), box(31, 0, 40, 9)}},
      {"a short word beside a tall one shares its line",
       {box(0, 0, 59, 29), box(80, 10, 99, 24)}, {box(0, 0, 99, 29)}},
      {"no shared row", {box(0, 0, 9, 9), box(0, 10, 9, 19)}, {box(0, 0, 9, 9), box(0, 10, 9, 19)}},
      {"a box far left on the same row stays apart (gap 90)",
       {box(100, 0, 109, 9), box(0, 1, 9, 10)}, {box(100, 0, 109, 9), box(0, 1, 9, 10)}},
      {"sorted by top then left; a later box near the last one's left joins it",
       {box(185, 2, 194, 11), box(0, 0, 9, 9), box(200, 0, 209, 9)},
       {box(0, 0, 9, 9), box(185, 0, 209, 11)}},
      {"a box given last sorts after its container and is used up",
       {box(0, 0, 9, 9), box(0, 20, 9, 29), box(1, 1, 8, 8)},
       {box(0, 0, 9, 9), box(0, 20, 9, 29)}},
      // A two-column row: "-n, --name=NAME" and its description far to the
      // right; a box around "--name=NAME" sorts after both.
      {"a box inside a kept box that is not the last is used up",
       {box(0, 0, 99, 29, 0.5, 0.1), box(300, 0, 399, 29, 0.6, 0.2), box(40, 2, 98, 27, 0.9, 0.3)},
       {box(0, 0, 99, 29, 0.5, 0.1), box(300, 0, 399, 29, 0.6, 0.2)}},
      {"a piece reaching past an earlier kept box widens it",
       {box(0, 0, 99, 29), box(300, 0, 399, 29), box(40, 2, 120, 31)},
       {box(0, 0, 120, 31), box(300, 0, 399, 29)}},
      {"the same-line join looks only at the last kept box",
       {box(0, 0, 9, 9), box(100, 0, 109, 9), box(15, 1, 24, 10)},
       {box(0, 0, 9, 9), box(100, 0, 109, 9), box(15, 1, 24, 10)}},
      // 8 of the box's 24 rows lie in the line above: more than 30% of its
      // area over that line's box, but not its line.
      {"an earlier kept box of another line does not take a box",
       {box(0, 0, 299, 29), box(400, 20, 699, 49), box(10, 22, 60, 45)},
       {box(0, 0, 299, 29), box(400, 20, 699, 49), box(10, 22, 60, 45)}},
  };
  for (auto& c : cases) {
    auto got = mergeBoxes(c.in);
    EXPECT_EQ(got.size(), c.want.size()) << c.what;
    if (got.size() != c.want.size()) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x0, c.want[i].x0) << c.what;
      EXPECT_EQ(got[i].y0, c.want[i].y0) << c.what;
      EXPECT_EQ(got[i].x1, c.want[i].x1) << c.what;
      EXPECT_EQ(got[i].y1, c.want[i].y1) << c.what;
      EXPECT_DOUBLE_EQ(got[i].score, c.want[i].score) << c.what;
      EXPECT_DOUBLE_EQ(got[i].angle, c.want[i].angle) << c.what;
    }
  }
  std::vector<DetBox> one = {box(3, 3, 5, 5)}, none;
  EXPECT_EQ(mergeBoxes(one), one);
  EXPECT_TRUE(mergeBoxes(none).empty());
}

// A running header and its page number on the far side of the row, whichever
// sorts first: 554 or 363 columns apart, far more than twice their height.
TEST(MergeBoxes, AHeaderAndItsPageNumberStayApart) {
  const DetBox header = box(149, 10, 560, 39), evenHeader = box(400, 10, 800, 39);
  struct Case {
    const char* what;
    DetBox number, header;
  } cases[] = {
      {"number right, higher", box(1115, 7, 1131, 36), header},
      {"number right, lower", box(1115, 13, 1131, 42), header},
      {"number left, higher", box(20, 7, 36, 36), evenHeader},
      {"number left, lower", box(20, 13, 36, 42), evenHeader},
  };
  for (const auto& c : cases) {
    std::vector<DetBox> in = {c.number, c.header};
    auto got = mergeBoxes(in);
    EXPECT_THAT(got, UnorderedElementsAre(c.number, c.header)) << c.what;
  }
}

// Grown by the unclip distance, the boxes of neighbouring lines overlap;
// only boxes whose rows overlap by two thirds of the smaller height or more
// share a line, and only they merge, by either rule.
TEST(MergeBoxes, OnlyBoxesSharingALineMerge) {
  struct Case {
    const char* what;
    DetBox last, next;
    bool merged;
  } cases[] = {
      // Heights 10 and 10: 7 shared rows are enough, 6 are not.
      {"overlap, 7 of 10 rows", box(0, 0, 9, 9), box(0, 3, 9, 12), true},
      {"overlap, 6 of 10 rows", box(0, 0, 9, 9), box(0, 4, 9, 13), false},
      {"side by side, 7 of 10 rows", box(0, 0, 9, 9), box(15, 3, 24, 12), true},
      {"side by side, 6 of 10 rows", box(0, 0, 9, 9), box(15, 4, 24, 13), false},
      // The smaller height counts: 6 of 9 rows is exactly two thirds.
      {"6 rows of a box 9 high", box(0, 0, 29, 29), box(40, 24, 49, 32), true},
      {"5 rows of a box 9 high", box(0, 0, 29, 29), box(40, 25, 49, 33), false},
      // Two lines set tightly: each box's lower half lies over the next line.
      {"neighbouring lines", box(0, 0, 299, 29), box(0, 15, 299, 44), false},
      {"two rows of ten", box(0, 0, 9, 9), box(15, 8, 24, 17), false},
  };
  for (const auto& c : cases) {
    std::vector<DetBox> in = {c.last, c.next};
    auto got = mergeBoxes(in);
    EXPECT_EQ(got.size(), c.merged ? 1u : 2u) << c.what;
  }
}

// Boxes that stay apart are read row by row, each row from left to right;
// a row holds the boxes that share a line with one of its boxes, and lines
// stacked in it are read from the top.
TEST(SortReadingOrder, RowsTopToBottomEachLeftToRight) {
  struct Case {
    const char* what;
    std::vector<DetBox> in;  // in reading order
  } cases[] = {
      {"a row whose right box is a pixel higher", {box(0, 10, 99, 39), box(300, 9, 399, 38)}},
      {"two table rows",
       {box(20, 10, 119, 39), box(300, 8, 499, 37), box(20, 45, 119, 74), box(300, 44, 499, 73)}},
      // 18 of 30 rows shared, under two thirds: the right box is a row of its own.
      {"rows overlapping by less than two thirds", {box(300, 0, 399, 29), box(0, 12, 99, 41)}},
      {"rows overlapping by two thirds are one", {box(0, 10, 99, 39), box(300, 0, 399, 29)}},
      // Each box shares 20 of its 30 rows with its neighbour, 10 with the box
      // beyond: the line is one row whichever way it slants.
      {"a line rising to the right",
       {box(0, 20, 99, 49), box(300, 10, 399, 39), box(600, 0, 699, 29), box(0, 60, 99, 89)}},
      {"a line falling to the right",
       {box(0, 0, 99, 29), box(300, 10, 399, 39), box(600, 20, 699, 49), box(0, 60, 99, 89)}},
      {"equal left edges from the top", {box(0, 0, 399, 59), box(450, 0, 549, 29), box(450, 30, 549, 59)}},
      // A box as tall as two lines shares a line with each and makes them
      // one row; the lower line, further left, is still read second.
      {"two lines beside a tall box", {box(60, 0, 400, 19), box(40, 30, 400, 49), box(700, 0, 1000, 59)}},
      {"an indented paragraph left of a heading three lines tall",
       {box(100, 0, 600, 29), box(40, 40, 600, 69), box(40, 80, 450, 109), box(700, 0, 1200, 109),
        box(40, 130, 600, 159)}},
      {"an indented paragraph right of a heading three lines tall",
       {box(0, 0, 500, 109), box(660, 0, 1200, 29), box(600, 40, 1200, 69), box(600, 80, 1000, 109),
        box(0, 130, 600, 159)}},
      // Read by left edge, the tall box comes after the lower line and before
      // the upper one, which comes before the lower: the three still get one
      // order, the tall box first, then the lines from the top.
      {"a tall box left of the upper line and right of the lower",
       {box(200, 0, 250, 49), box(300, 0, 600, 19), box(0, 30, 600, 49)}},
      {"one box", {box(5, 5, 9, 9)}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    std::vector<DetBox> got(c.in.rbegin(), c.in.rend());
    sortReadingOrder(got);
    EXPECT_EQ(got, c.in) << c.what;
  }
}

TEST(FlattenDetOutput, Layouts) {
  struct Case {
    std::vector<int64_t> shape;
    int64_t h, w;
  } cases[] = {
      {{1, 1, 5, 7}, 5, 7}, {{1, 5, 7, 1}, 5, 7}, {{1, 2, 5, 7}, 5, 7},
      {{1, 5, 7}, 5, 7},    {{5, 7}, 5, 7},       {{1, 1, 5, 1}, 5, 1},
  };
  for (const auto& c : cases) {
    auto size = flattenDetOutput(c.shape);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->h, c.h);
    EXPECT_EQ(size->w, c.w);
  }
  for (std::vector<int64_t> bad : {std::vector<int64_t>{35}, {1, 1, 1, 5, 7}, {}}) {
    auto size = flattenDetOutput(bad);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message, "det output shape");
  }
}

std::shared_ptr<const DetEngine> detector(const std::string& name) {
  auto e = newDetEngine(runtime(), fromFile(tinyModel(name)), 1);
  if (!e) ADD_FAILURE() << name << ": " << e.error().message;
  return e ? *e : nullptr;
}

// A white 64 x 64 page that the tensor preparation leaves at its size.
Image whitePage() {
  Image img(64, 64);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  return img;
}
DetParams keepSize() {
  Config cfg;
  cfg.detLimitType = "max";
  return detParams(cfg);
}

TEST(DetEngine, ReadsEveryMapLayout) {
  // The models' map: one block in rows 16..31, columns 8..47.
  const DetBox want{0, 4, 59, 43, 640.0 / 756, 0};  // d = 9.45
  for (const char* model : {"det_n1hw", "det_nhw1", "det_nhw", "det_hw", "det_n2hw"}) {
    auto boxes = detector(model)->detect(whitePage(), keepSize());
    ASSERT_TRUE(boxes) << model << ": " << boxes.error().message;
    EXPECT_THAT(*boxes, ElementsAre(want)) << model;
  }
  // A quarter-size map: each cell covers 4 x 4 pixels.
  auto quarter = detector("det_quarter")->detect(whitePage(), keepSize());
  ASSERT_TRUE(quarter) << quarter.error().message;
  ASSERT_EQ(quarter->size(), 1u);
  EXPECT_EQ((*quarter)[0].x0, 0);
  EXPECT_EQ((*quarter)[0].y0, 0);
  EXPECT_EQ((*quarter)[0].x1, 63);
  EXPECT_EQ((*quarter)[0].y1, 49);
}

TEST(DetEngine, Errors) {
  struct Case {
    const char* model;
    Image img;
    const char* error;
  } cases[] = {
      {"det_rank1", whitePage(), "det output shape"},
      {"det_rank5", whitePage(), "det output shape"},
      {"double_out", whitePage(), "det output type"},
      {"det_n1hw", Image(), "invalid image size"},
  };
  for (const auto& c : cases) {
    auto boxes = detector(c.model)->detect(c.img, keepSize());
    ASSERT_FALSE(boxes) << c.model;
    EXPECT_EQ(boxes.error().message, c.error) << c.model;
  }
  auto noInput = newDetEngine(runtime(), fromFile(tinyModel("no_input")), 1);
  ASSERT_FALSE(noInput);
  EXPECT_EQ(noInput.error().message, "invalid det model IO");
}

TEST(DetEngine, InputSize) {
  EXPECT_EQ(detector("in_open")->inputWidth, 0);
  EXPECT_EQ(detector("in_open")->inputHeight, 0);
  EXPECT_EQ(detector("in_640")->inputWidth, 640);
  EXPECT_EQ(detector("in_640")->inputHeight, 640);
  auto fromMemory = newDetEngine(
      runtime(), fromBytes(*readFile(tinyModel("in_640")).bytes, "/nonexistent.onnx"), 1);
  ASSERT_TRUE(fromMemory) << fromMemory.error().message;
  EXPECT_EQ((*fromMemory)->inputWidth, 640);
}

TEST(RealDetModel, FindsEveryLineOfAParagraph) {
  auto det = newDetEngine(runtime(), fromFile(realModel("det_mobile.onnx")), 2);
  ASSERT_TRUE(det) << det.error().message;
  const char* lines[] = {"Every line of this paragraph", "must come back as one box",
                         "that encloses all of its ink,", "short or long: 42.", "End"};
  std::vector<std::string> args = {"-size", "800x420", "xc:white", "-font", "DejaVu-Sans",
                                   "-pointsize", "30"};
  for (int i = 0; i < 5; ++i) {
    args.insert(args.end(), {"-annotate", "+40+" + std::to_string(60 + 75 * i), lines[i]});
  }
  const Image page = convertImage(args);
  const auto ink = inkLines(page);
  ASSERT_EQ(ink.size(), 5u);

  auto boxes = (*det)->detect(page, detParams(Config{}));
  ASSERT_TRUE(boxes) << boxes.error().message;
  ASSERT_EQ(boxes->size(), ink.size());
  for (size_t i = 0; i < ink.size(); ++i) {
    const DetBox& b = (*boxes)[i];  // sorted top to bottom, like the ink
    EXPECT_LE(b.x0, ink[i].x0) << lines[i];
    EXPECT_LE(b.y0, ink[i].y0) << lines[i];
    EXPECT_GE(b.x1, ink[i].x1) << lines[i];
    EXPECT_GE(b.y1, ink[i].y1) << lines[i];
    EXPECT_GT(b.score, 0.5) << lines[i];
    EXPECT_NEAR(b.angle, 0, 0.05) << lines[i];
  }
}

}  // namespace
}  // namespace glyphd
