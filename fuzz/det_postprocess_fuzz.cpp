// Detection post-processing of a probability map of any shape and values
// (NaN and infinities included), with the per-request thresholds any
// finite numbers a client may send, then box merging and the reading order
// on their own.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "det.h"
#include "fuzz.h"

using namespace glyphd;
using fuzz::check;

namespace {

// A probability, or something else a broken model might give.
float nextFloat(FuzzedDataProvider& in) { return fuzz::nextFloat(in, -200, 1200, 1000); }

// A request option: usually a plain value, sometimes any finite double.
double nextOption(FuzzedDataProvider& in, double lo, double hi) {
  if (in.ConsumeBool()) return in.ConsumeFloatingPointInRange(lo, hi);
  double v = std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
  return std::isfinite(v) ? v : 0;
}

void checkBoxes(const std::vector<DetBox>& boxes, const Bounds& b) {
  for (const DetBox& box : boxes) {
    check(box.x0 <= box.x1 && box.y0 <= box.y1, "box not empty");
    check(box.x0 >= b.minX && box.y0 >= b.minY && box.x1 < b.maxX && box.y1 < b.maxY, "box inside the image");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  // The output's shape, as the model gives it.
  std::vector<int64_t> shape(in.ConsumeIntegralInRange<size_t>(1, 5));
  for (auto& d : shape) d = in.ConsumeIntegralInRange<int64_t>(-1, 256);
  auto mapSize = flattenDetOutput(shape);
  if (!mapSize) return 0;
  const int64_t h = mapSize->h, w = mapSize->w;
  if (h > 0 && w > 0 && h * w > 16384) return 0;  // keeps a run fast

  // The image and its resized copy inside the padded tensor.
  const int64_t imgW = in.ConsumeIntegralInRange<int64_t>(1, 65535);
  const int64_t imgH = in.ConsumeIntegralInRange<int64_t>(1, 65535);
  const int64_t newW = in.ConsumeIntegralInRange<int64_t>(1, 4096);
  const int64_t newH = in.ConsumeIntegralInRange<int64_t>(1, 4096);
  const int64_t padW = newW + in.ConsumeIntegralInRange<int64_t>(0, 31);
  const int64_t padH = newH + in.ConsumeIntegralInRange<int64_t>(0, 31);
  Bounds bounds;
  bounds.minX = in.ConsumeIntegralInRange<int64_t>(0, 65535);
  bounds.minY = in.ConsumeIntegralInRange<int64_t>(0, 65535);
  bounds.maxX = bounds.minX + imgW;
  bounds.maxY = bounds.minY + imgH;

  Config cfg;
  cfg.detThresh = nextOption(in, -0.5, 1.5);
  cfg.detBoxThresh = nextOption(in, -0.5, 1.5);
  cfg.detUnclipRatio = nextOption(in, 0, 5);
  cfg.detMinSize = in.ConsumeIntegralInRange<int64_t>(-1, 64);
  cfg.detBoxPad = in.ConsumeIntegralInRange<int64_t>(-1, 64);

  std::vector<float> map(in.ConsumeIntegralInRange<size_t>(0, 16384));
  for (auto& v : map) v = nextFloat(in);

  if (h > 0 && w > 0) {
    const double sx = static_cast<double>(padW) / static_cast<double>(w);
    const double sy = static_cast<double>(padH) / static_cast<double>(h);
    const double ratioW = static_cast<double>(newW) / static_cast<double>(imgW);
    const double ratioH = static_cast<double>(newH) / static_cast<double>(imgH);
    auto boxes = postprocessDet({map, h, w}, {ratioW, ratioH, newW, newH, sx, sy, bounds}, detParams(cfg));
    checkBoxes(boxes, bounds);
  }

  // Merging on its own: boxes anywhere in the image.
  std::vector<DetBox> boxes(in.ConsumeIntegralInRange<size_t>(0, 64));
  for (auto& b : boxes) {
    int64_t xs[2] = {in.ConsumeIntegralInRange<int64_t>(bounds.minX, bounds.maxX - 1),
                     in.ConsumeIntegralInRange<int64_t>(bounds.minX, bounds.maxX - 1)};
    int64_t ys[2] = {in.ConsumeIntegralInRange<int64_t>(bounds.minY, bounds.maxY - 1),
                     in.ConsumeIntegralInRange<int64_t>(bounds.minY, bounds.maxY - 1)};
    b.x0 = std::min(xs[0], xs[1]), b.x1 = std::max(xs[0], xs[1]);
    b.y0 = std::min(ys[0], ys[1]), b.y1 = std::max(ys[0], ys[1]);
    b.score = nextFloat(in);
    b.angle = nextFloat(in);
  }
  const size_t count = boxes.size();
  auto merged = mergeBoxes(boxes);
  check(merged.size() <= count, "merging adds no box");
  checkBoxes(merged, bounds);

  // The reading order of the same boxes, unmerged: overlapping and stacked
  // boxes of every kind, whose pairs need not agree on an order.
  std::vector<DetBox> ordered = boxes;
  sortReadingOrder(ordered);
  auto same = [](const DetBox& a, const DetBox& b) {  // bit for bit: a NaN score equals itself
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 &&
           std::bit_cast<uint64_t>(a.score) == std::bit_cast<uint64_t>(b.score) &&
           std::bit_cast<uint64_t>(a.angle) == std::bit_cast<uint64_t>(b.angle);
  };
  check(std::is_permutation(ordered.begin(), ordered.end(), boxes.begin(), boxes.end(), same),
        "the reading order keeps every box once");
  return 0;
}
