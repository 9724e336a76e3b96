#include "det.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

#include "utf8.h"

namespace glyphd {

DetParams detParams(const Config& cfg) {
  DetParams p;
  p.limit.shorterSide = toLowerUnicode(trimSpace(cfg.detLimitType)) == "min";
  if (cfg.detLimitLen > 0) p.limit.len = cfg.detLimitLen;
  // A double beyond the float range has no float: the threshold is cut to
  // the largest one, which keeps its meaning (no cell passes, or all do).
  p.thresh = static_cast<float>(std::clamp<double>(cfg.detThresh, -FLT_MAX, FLT_MAX));
  p.boxThresh = cfg.detBoxThresh <= 0 ? 0.6 : cfg.detBoxThresh;
  p.unclip = cfg.detUnclipRatio < 1 ? 1 : cfg.detUnclipRatio;
  p.minSize = cfg.detMinSize <= 0 ? 3 : cfg.detMinSize;
  // A pad wider than any image covers it all the same; bounded, the box's
  // corners cannot overflow.
  p.pad = std::clamp<int64_t>(cfg.detBoxPad, 0, kMaxBoxPad);
  return p;
}

Result<std::shared_ptr<const DetEngine>> newDetEngine(std::shared_ptr<OrtRuntime> runtime,
                                                      const ModelSource& model, int64_t threads) {
  auto session = ModelSession::open(std::move(runtime), model.path, model.bytes.get(), threads,
                                   "invalid det model IO");
  if (!session) return fail(session.error());
  auto size = session->inputSize(0, 0);  // 0: the model takes any size
  return std::make_shared<const DetEngine>(std::move(*session), size.width, size.height);
}

Result<std::vector<DetBox>> DetEngine::detect(const Image& img, const DetParams& params) const {
  auto in = prepareDetInput(img, inputWidth, inputHeight, params.limit);
  if (!in) return fail(in.error());
  // Post-processing reads the output in place, so `out` lives to the end.
  auto out = session.run(in->data, in->padH, in->padW, {"det output empty", "det output type"});
  if (!out) return fail(out.error());
  auto map = flattenDetOutput(out->shape());
  if (!map) return fail(map.error());
  const MapGeometry geometry{in->ratioW,
                             in->ratioH,
                             in->newW,
                             in->newH,
                             static_cast<double>(in->padW) / static_cast<double>(map->w),
                             static_cast<double>(in->padH) / static_cast<double>(map->h),
                             Bounds{img.minX, img.minY, img.maxX(), img.maxY()}};
  return postprocessDet({out->values(), map->h, map->w}, geometry, params);
}

Result<MapSize> flattenDetOutput(std::span<const int64_t> s) {
  switch (s.size()) {
    case 4:
      if (s[1] != 1 && s[3] == 1) return MapSize{s[1], s[2]};  // [1, H, W, 1]
      return MapSize{s[2], s[3]};  // [1, 1, H, W], or [1, K, H, W]: the first channel
    case 3:
      return MapSize{s[1], s[2]};
    case 2:
      return MapSize{s[0], s[1]};
    default:
      return fail("det output shape");
  }
}

std::vector<uint8_t> dilate(std::span<const uint8_t> mask, int64_t width, int64_t height,
                            int passes) {
  std::vector<uint8_t> cur(mask.begin(), mask.end());
  if (passes <= 0 || width <= 0 || height <= 0) return cur;
  // A 3x3 square is a row pass followed by a column pass.
  std::vector<uint8_t> rows(cur.size());
  for (int pass = 0; pass < passes; ++pass) {
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* in = cur.data() + y * width;
      uint8_t* out = rows.data() + y * width;
      for (int64_t x = 0; x < width; ++x) {
        out[x] = (in[x] | (x > 0 ? in[x - 1] : 0) | (x + 1 < width ? in[x + 1] : 0)) != 0;
      }
    }
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* up = y > 0 ? rows.data() + (y - 1) * width : nullptr;
      const uint8_t* mid = rows.data() + y * width;
      const uint8_t* down = y + 1 < height ? rows.data() + (y + 1) * width : nullptr;
      uint8_t* out = cur.data() + y * width;
      for (int64_t x = 0; x < width; ++x) {
        out[x] = mid[x] | (up ? up[x] : 0) | (down ? down[x] : 0);
      }
    }
  }
  return cur;
}

namespace {

// What one connected component adds up to while it is searched.
struct Component {
  int64_t n = 0;
  double sumP = 0, sumX = 0, sumY = 0, sumXX = 0, sumYY = 0, sumXY = 0;
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0;

  void add(int64_t x, int64_t y, float p) {
    if (n == 0) {
      minX = maxX = x;
      minY = maxY = y;
    }
    ++n;
    sumP += p;
    sumX += static_cast<double>(x);
    sumY += static_cast<double>(y);
    sumXX += static_cast<double>(x * x);
    sumYY += static_cast<double>(y * y);
    sumXY += static_cast<double>(x * y);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
};

// Moves [lo, hi] inwards past the outer lines holding fewer cells than a
// fifth of the fullest line (at least 1). counts[i] is line lo + i.
void trimEdges(const std::vector<int64_t>& counts, int64_t& lo, int64_t& hi) {
  const int64_t base = lo;
  const int64_t limit = std::max<int64_t>(*std::max_element(counts.begin(), counts.end()) / 5, 1);
  while (lo < hi && counts[lo - base] < limit) ++lo;
  while (hi > lo && counts[hi - base] < limit) --hi;
}

// Thin fringes (a stroke of a neighbouring line, a tail) would stretch the
// rectangle; only the extremes move, the statistics stay whole.
void trimComponent(Component& c, std::span<const int64_t> cells, int64_t w) {
  std::vector<int64_t> rows(c.maxY - c.minY + 1), cols(c.maxX - c.minX + 1);
  for (int64_t i : cells) {
    ++rows[i / w - c.minY];
    ++cols[i % w - c.minX];
  }
  trimEdges(rows, c.minY, c.maxY);
  trimEdges(cols, c.minX, c.maxX);
}

// The connected components of a mask, one at a time in scan order (row by
// row from the top, each row from the left): breadth-first over the 8
// neighbours, a cell marked when it is queued so that it joins one queue
// once. Components of 10 cells or more come trimmed.
class ComponentSearch {
 public:
  ComponentSearch(ProbMap map, std::span<const uint8_t> mask)
      : map_(map), mask_(mask), visited_(mask.size()) {}

  std::optional<Component> next() {
    const int64_t cells = static_cast<int64_t>(mask_.size());
    for (; start_ < cells; ++start_) {
      if (mask_[start_] && !visited_[start_]) return search(start_++);
    }
    return std::nullopt;
  }

 private:
  Component search(int64_t start) {
    const int64_t h = map_.h, w = map_.w;
    Component c;
    queue_.clear();
    visited_[start] = 1;
    queue_.push_back(start);
    c.add(start % w, start / w, map_.values[start]);
    for (size_t head = 0; head < queue_.size(); ++head) {
      const int64_t y = queue_[head] / w, x = queue_[head] % w;
      for (int64_t ny = y - 1; ny <= y + 1; ++ny) {
        for (int64_t nx = x - 1; nx <= x + 1; ++nx) {
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const int64_t i = ny * w + nx;
          if (!mask_[i] || visited_[i]) continue;
          visited_[i] = 1;
          queue_.push_back(i);
          c.add(nx, ny, map_.values[i]);
        }
      }
    }
    if (c.n >= 10) trimComponent(c, queue_, w);
    return c;
  }

  ProbMap map_;
  std::span<const uint8_t> mask_;
  std::vector<uint8_t> visited_;
  std::vector<int64_t> queue_;  // the cells of the latest component
  int64_t start_ = 0;           // where the scan goes on
};

// The box of one component in the image's frame; none when it scores below
// the box threshold or comes out smaller than the minimum size.
std::optional<DetBox> boxForComponent(const Component& c, const MapGeometry& g,
                                      const DetParams& p) {
  const double n = static_cast<double>(c.n);
  const double score = c.sumP / n;
  if (score < p.boxThresh) return std::nullopt;

  const double mx = c.sumX / n, my = c.sumY / n;
  const double varX = c.sumXX / n - mx * mx;
  const double varY = c.sumYY / n - my * my;
  const double covXY = c.sumXY / n - my * mx;
  const double theta = 0.5 * std::atan2(2 * covXY, varX - varY);
  // Map cells need not be square in image pixels.
  const double angle = std::atan2(std::sin(theta) * (g.sy / g.ratioH), (g.sx / g.ratioW) * std::cos(theta));

  int64_t dx = 0, dy = 0;
  if (p.unclip > 1) {
    const double bw = static_cast<double>(c.maxX - c.minX + 1);
    const double bh = static_cast<double>(c.maxY - c.minY + 1);
    const double d = bw * bh / (2 * (bw + bh)) * p.unclip;
    // A client may send any ratio: beyond the resized image's size the
    // box covers it all the same, and the distance stays an integer.
    dx = static_cast<int64_t>(std::round(std::min(d * g.sx, static_cast<double>(g.newW))));
    dy = static_cast<int64_t>(std::round(std::min(d * g.sy, static_cast<double>(g.newH))));
  }
  // In the resized image, which leaves out the tensor's padding.
  int64_t rx0 = static_cast<int64_t>(std::floor(static_cast<double>(c.minX) * g.sx)) - dx - p.pad;
  int64_t rx1 = static_cast<int64_t>(std::ceil(static_cast<double>(c.maxX + 1) * g.sx)) + dx + p.pad - 1;
  int64_t ry0 = static_cast<int64_t>(std::floor(static_cast<double>(c.minY) * g.sy)) - dy - p.pad;
  int64_t ry1 = static_cast<int64_t>(std::ceil(static_cast<double>(c.maxY + 1) * g.sy)) + dy + p.pad - 1;
  rx0 = std::max<int64_t>(rx0, 0);
  ry0 = std::max<int64_t>(ry0, 0);
  rx1 = std::min(rx1, g.newW - 1);
  ry1 = std::min(ry1, g.newH - 1);
  if (rx1 < rx0 || ry1 < ry0 || rx1 - rx0 + 1 < p.minSize || ry1 - ry0 + 1 < p.minSize) return std::nullopt;

  // Back to the image, whose pixels the tensor took from its top-left
  // corner: corners count from there, in the image's own coordinates.
  const Bounds& bounds = g.bounds;
  DetBox b;
  b.x0 = bounds.minX + static_cast<int64_t>(std::floor(static_cast<double>(rx0) / g.ratioW));
  b.x1 = bounds.minX + static_cast<int64_t>(std::ceil(static_cast<double>(rx1 + 1) / g.ratioW)) - 1;
  b.y0 = bounds.minY + static_cast<int64_t>(std::floor(static_cast<double>(ry0) / g.ratioH));
  b.y1 = bounds.minY + static_cast<int64_t>(std::ceil(static_cast<double>(ry1 + 1) / g.ratioH)) - 1;
  b.x0 = std::max(b.x0, bounds.minX);
  b.y0 = std::max(b.y0, bounds.minY);
  b.x1 = std::min(b.x1, bounds.maxX - 1);
  b.y1 = std::min(b.y1, bounds.maxY - 1);
  if (b.x1 < b.x0 || b.y1 < b.y0) return std::nullopt;
  b.score = score;
  b.angle = angle;
  return b;
}

}  // namespace

std::vector<DetBox> postprocessDet(ProbMap map, const MapGeometry& geometry,
                                   const DetParams& params) {
  if (map.h <= 0 || map.w <= 0 || map.h > static_cast<int64_t>(map.values.size()) / map.w) return {};
  const size_t cells = static_cast<size_t>(map.h * map.w);
  std::vector<uint8_t> text(cells);
  for (size_t i = 0; i < cells; ++i) text[i] = map.values[i] > params.thresh;
  const std::vector<uint8_t> mask = dilate(text, map.w, map.h, 1);

  std::vector<DetBox> boxes;
  ComponentSearch components(map, mask);
  while (std::optional<Component> c = components.next()) {
    if (std::optional<DetBox> box = boxForComponent(*c, geometry, params)) boxes.push_back(*box);
  }
  return mergeBoxes(boxes);
}

namespace {

int64_t height(const DetBox& b) { return b.y1 - b.y0 + 1; }
int64_t area(const DetBox& b) { return (b.x1 - b.x0 + 1) * height(b); }
int64_t sharedRows(const DetBox& a, const DetBox& b) {
  return std::min(a.y1, b.y1) - std::max(a.y0, b.y0) + 1;
}

// Grown by the unclip distance, the boxes of two neighbouring lines share up
// to about 0.6 of the smaller box's rows (lines set at their text height,
// pages turned by a degree, an unclip ratio of 2), while boxes of one line
// (words far apart, a short word beside a tall one, a box inside another)
// share at least 0.77 of them even where the line slants by 3 degrees.
// Two thirds lies between.
bool shareALine(const DetBox& a, const DetBox& b) {
  return 3 * sharedRows(a, b) >= 2 * std::min(height(a), height(b));
}

// More than 30% of the smaller box lies in both.
bool mostlyOver(const DetBox& kept, const DetBox& b) {
  const int64_t iw = std::min(kept.x1, b.x1) - std::max(kept.x0, b.x0) + 1;
  const int64_t ih = sharedRows(kept, b);
  return iw > 0 && ih > 0 &&
         static_cast<double>(iw * ih) > 0.3 * static_cast<double>(std::min(area(kept), area(b)));
}

// The columns between the two boxes, on whichever side they lie; 0 when
// their column ranges meet.
int64_t columnGap(const DetBox& a, const DetBox& b) {
  return std::max<int64_t>({b.x0 - a.x1 - 1, a.x0 - b.x1 - 1, 0});
}

void unite(DetBox& kept, const DetBox& b) {
  kept.x0 = std::min(kept.x0, b.x0);
  kept.y0 = std::min(kept.y0, b.y0);
  kept.x1 = std::max(kept.x1, b.x1);
  kept.y1 = std::max(kept.y1, b.y1);
}

}  // namespace

void sortBoxes(std::vector<DetBox>& boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const DetBox& a, const DetBox& b) {
    return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0;
  });
}

std::vector<DetBox> mergeBoxes(std::vector<DetBox>& boxes) {
  if (boxes.size() < 2) return boxes;
  sortBoxes(boxes);
  std::vector<DetBox> out;
  out.reserve(boxes.size());
  // The kept boxes whose rows reach down to the current box's top, in the
  // order they were kept: only they can share its line. Boxes come in
  // order of their tops, and a kept box grows only by a box it shares a
  // line with, so one that ends above a box ends above every later one.
  std::vector<size_t> open;
  for (const DetBox& b : boxes) {
    std::erase_if(open, [&](size_t k) { return out[k].y1 < b.y0; });
    // A box inside (or mostly over) a kept box of its line is a piece of
    // it, whichever box of the row it sorts after; the newest one first.
    auto over = std::find_if(open.rbegin(), open.rend(), [&](size_t k) {
      return shareALine(out[k], b) && mostlyOver(out[k], b);
    });
    if (over != open.rend()) {
      unite(out[*over], b);  // the kept box keeps its score and angle
      continue;
    }
    // The next words of a line join the last kept box only: boxes far apart
    // on a row are never joined across a box between them. One box over
    // two lines could only be misread, so boxes that do not share a line
    // stay apart however close they are.
    if (!out.empty()) {
      DetBox& l = out.back();
      if (shareALine(l, b) &&
          static_cast<double>(columnGap(l, b)) <= 2 * static_cast<double>(std::max(height(l), height(b)))) {
        const int64_t aL = area(l), aB = area(b);
        unite(l, b);
        l.score = std::max(l.score, b.score);
        if (aL + aB > 0) {
          l.angle = (l.angle * static_cast<double>(aL) + b.angle * static_cast<double>(aB)) /
                    static_cast<double>(aL + aB);
        }
        continue;
      }
    }
    out.push_back(b);
    open.push_back(out.size() - 1);
  }
  return out;
}

namespace {

// Whether `later`, which comes after `earlier` in sortBoxes order, is read
// first. Boxes of one line, and boxes side by side (the ends of a slanting
// line), are read by left edge; boxes stacked in the same columns from the
// top.
bool readsBefore(const DetBox& later, const DetBox& earlier) {
  const bool sharedColumns = std::max(earlier.x0, later.x0) <= std::min(earlier.x1, later.x1);
  const bool stacked = sharedColumns && !shareALine(earlier, later);
  return !stacked && later.x0 < earlier.x0;
}

// Insertion in sortBoxes order rather than std::sort: readsBefore need not
// be transitive (a tall box sharing a line with two stacked lines, left of
// the upper and right of the lower), and the insertion gives a definite
// order all the same; where it is transitive, the order it defines.
void orderRow(std::span<DetBox> row) {
  for (size_t i = 1; i < row.size(); ++i) {
    const DetBox b = row[i];
    size_t j = i;
    for (; j > 0 && readsBefore(b, row[j - 1]); --j) row[j] = row[j - 1];
    row[j] = b;
  }
}

}  // namespace

void sortReadingOrder(std::vector<DetBox>& boxes) {
  sortBoxes(boxes);
  auto row = boxes.begin();
  for (auto it = boxes.begin(); it != boxes.end(); ++it) {
    if (std::any_of(row, it, [&](const DetBox& r) { return shareALine(r, *it); })) continue;
    orderRow({row, it});
    row = it;
  }
  orderRow({row, boxes.end()});
}

}  // namespace glyphd
