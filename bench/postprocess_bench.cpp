// Detection post-processing on made-up probability maps: no model, so the
// figures are those of the map scan, the components and the box merging
// alone, and two builds can be compared on the very same maps.
//
//   "page60": an A4 page at the detection size (1600 x 2263 cells) with 60
//   lines 24 cells high, 36 apart, each run of words one region as the
//   model's map shows it; the first line a running header with its page
//   number at the far margin 3 cells higher, every fifth line a two-column
//   table row whose right cell is a cell higher.
//   "strip1000": 1,000 lines of three words 12 cells apart (a region each),
//   10 cells high and 16 apart, in a strip 400 cells wide.
//
//   "rising300": 300 words 4 cells wide and 10 high, 25 apart (too far to
//   be joined), each a cell higher than the one to its left: one row whose
//   boxes come to the reading order right to left, its worst case.
//
// "postprocess" times postprocessDet over the map, "merge" a copy of the
// map's word rectangles (each word a box of its own, as components come
// before merging) and mergeBoxes over it, "order" a copy of the merged boxes
// and sortReadingOrder over it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "config.h"
#include "det.h"

namespace glyphd {
namespace {

struct Layout {
  int64_t w = 0, h = 0;
  std::vector<DetBox> words;  // inclusive cells

  void word(int64_t x0, int64_t y0, int64_t width, int64_t height) {
    words.push_back({x0, y0, x0 + width - 1, y0 + height - 1, 0.9, 0});
  }
  // Words of the widths in `widths` (repeated) from x0 to x1, `gap` cells
  // apart: 2 join them into one region, 3 or more keep them apart.
  void line(int64_t x0, int64_t x1, int64_t y0, int64_t height, const std::vector<int64_t>& widths,
            int64_t gap) {
    for (size_t i = 0; x0 + widths[i % widths.size()] <= x1; ++i) {
      word(x0, y0, widths[i % widths.size()], height);
      x0 += widths[i % widths.size()] + gap;
    }
  }
  std::vector<float> map() const {
    std::vector<float> m(static_cast<size_t>(w * h), 0.0f);
    for (const DetBox& b : words) {
      for (int64_t y = b.y0; y <= b.y1; ++y) {
        for (int64_t x = b.x0; x <= b.x1; ++x) m[static_cast<size_t>(y * w + x)] = 0.9f;
      }
    }
    return m;
  }
};

Layout page60() {
  Layout l{1600, 2263, {}};
  const std::vector<int64_t> widths = {84, 40, 120, 62, 96, 30, 70};
  l.line(150, 560, 100, 24, widths, 2);  // the running header
  l.word(1420, 97, 30, 24);           // its page number
  for (int64_t i = 1; i < 60; ++i) {
    const int64_t y = 100 + 36 * i;
    if (i % 5 == 0) {
      l.line(150, 420, y, 24, {110, 60}, 2);
      l.line(800, 1450, y - 1, 24, widths, 2);
    } else {
      l.line(150, 1450, y, 24, widths, 2);
    }
  }
  return l;
}

Layout strip1000() {
  Layout l{400, 16 * 1000 + 20, {}};
  for (int64_t i = 0; i < 1000; ++i) l.line(10, 390, 10 + 16 * i, 10, {90, 120, 60}, 12);
  return l;
}

Layout rising300() {
  Layout l{300 * 25, 320, {}};
  for (int64_t i = 0; i < 300; ++i) l.word(25 * i, 300 - i, 4, 10);
  return l;
}

void postprocess(benchmark::State& state, const Layout& (*layout)()) {
  const Layout& l = layout();
  const std::vector<float> map = l.map();
  const MapGeometry geometry{1, 1, l.w, l.h, 1, 1, {0, 0, l.w, l.h}};
  const DetParams params = detParams(Config{});
  size_t boxes = 0;
  for (auto _ : state) boxes = postprocessDet({map, l.h, l.w}, geometry, params).size();
  state.counters["boxes"] = static_cast<double>(boxes);
}

void merge(benchmark::State& state, const Layout& (*layout)()) {
  const Layout& l = layout();
  size_t boxes = 0;
  for (auto _ : state) {
    std::vector<DetBox> words = l.words;  // the same copy in every build
    boxes = mergeBoxes(words).size();
  }
  state.counters["boxes"] = static_cast<double>(boxes);
}

void order(benchmark::State& state, const Layout& (*layout)()) {
  std::vector<DetBox> words = layout().words;
  const std::vector<DetBox> merged = mergeBoxes(words);
  for (auto _ : state) {
    std::vector<DetBox> boxes = merged;
    sortReadingOrder(boxes);
    benchmark::DoNotOptimize(boxes.data());
  }
  state.counters["boxes"] = static_cast<double>(merged.size());
}

const Layout& page() {
  static const Layout l = page60();
  return l;
}
const Layout& strip() {
  static const Layout l = strip1000();
  return l;
}

const Layout& rising() {
  static const Layout l = rising300();
  return l;
}

BENCHMARK_CAPTURE(postprocess, page60, page)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(postprocess, strip1000, strip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge, page60, page)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(merge, strip1000, strip)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, page60, page)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, strip1000, strip)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, rising300, rising)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace glyphd

BENCHMARK_MAIN();
