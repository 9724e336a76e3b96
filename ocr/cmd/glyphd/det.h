// The detection runner: one pass of the text detection model over an image,
// and the post-processing that turns its probability map into text regions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config.h"
#include "error.h"
#include "image.h"
#include "models.h"
#include "ort.h"
#include "preprocess.h"

namespace glyphd {

// One detected text region. Corners are inclusive pixels of the image given
// to detection; angle is the main axis in radians (-pi/2..pi/2), positive
// when the text descends to the right.
struct DetBox {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double score = 0;
  double angle = 0;
  bool operator==(const DetBox&) const = default;
};

// The largest box padding: far wider than any resized image, so a larger
// padding makes no other box.
constexpr int64_t kMaxBoxPad = int64_t{1} << 31;

// The detection settings of one request, read from its configuration once
// (detParams) and handed to the tensor preparation and the post-processing
// in place of the whole configuration.
struct DetParams {
  DetLimit limit;        // shorter side when detLimitType is "min" (trimmed,
                         // lower-cased); detLimitLen when positive
  float thresh = 0;      // detThresh: a map value above it marks text
  double boxThresh = 0;  // detBoxThresh; 0.6 when not positive
  double unclip = 0;     // detUnclipRatio; 1 when below 1
  int64_t minSize = 0;   // detMinSize; 3 when not positive
  int64_t pad = 0;       // detBoxPad; 0 when negative, at most kMaxBoxPad
};
DetParams detParams(const Config& cfg);

// Immutable after construction; share it across threads freely.
struct DetEngine {
  ModelSession session;
  int64_t inputWidth = 0;   // 0: the model takes any width
  int64_t inputHeight = 0;  // 0: the model takes any height

  // Boxes in the order mergeBoxes leaves them. Errors: the tensor
  // preparation's, the runtime's, "det output empty", "det output type",
  // "det output shape".
  Result<std::vector<DetBox>> detect(const Image& img, const DetParams& params) const;
};

// A model without an input or output fails with "invalid det model IO".
Result<std::shared_ptr<const DetEngine>> newDetEngine(std::shared_ptr<OrtRuntime> runtime,
                                                      const ModelSource& model, int64_t threads);

// The probability map's height and width read from the output's extents
// ([1,1,H,W], [1,H,W,1], [1,K,H,W], [1,H,W] or [H,W]); other ranks fail with
// "det output shape".
struct MapSize {
  int64_t h = 0, w = 0;
};
Result<MapSize> flattenDetOutput(std::span<const int64_t> shape);

// Bounds of the image given to detection: minimum inclusive, maximum
// exclusive.
struct Bounds {
  int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// A probability map of h x w cells, row-major; values past h * w are
// ignored.
struct ProbMap {
  std::span<const float> values;
  int64_t h = 0, w = 0;
};

// How the map lies over the image given to detection.
struct MapGeometry {
  double ratioW = 1, ratioH = 1;  // resized / original size
  int64_t newW = 0, newH = 0;     // the resized image inside the padded tensor
  double sx = 1, sy = 1;          // input pixels per map cell
  Bounds bounds;                  // the image's
};

// Turns a probability map into boxes: the text mask (values above
// params.thresh) widened by one cell, its 8-connected components in scan
// order, one box for each component that scores well enough and is large
// enough, then mergeBoxes. Never fails: a map too small for h x w gives no
// boxes.
std::vector<DetBox> postprocessDet(ProbMap map, const MapGeometry& geometry,
                                   const DetParams& params);

// `passes` rounds of 3x3 dilation of a width x height 0/1 mask.
std::vector<uint8_t> dilate(std::span<const uint8_t> mask, int64_t width, int64_t height,
                            int passes);

// Sorts boxes by top edge, then by left edge (boxes with both equal in no
// particular order): the order mergeBoxes walks them in.
void sortBoxes(std::vector<DetBox>& boxes);

// Sorts `boxes` with sortBoxes, then walks them in that order. Two boxes
// share a line when their rows overlap by at least two thirds of the smaller
// height; boxes that do not are never joined, however much they overlap. A
// box that shares a line with a kept box and overlaps it by more than 30% of
// the smaller area is joined into it (the newest such kept box; it keeps its
// score and angle). Otherwise a box that shares a line with the last kept
// box and lies at most twice the larger height from it, measured between
// their column ranges on whichever side, is joined into that one (the
// higher score, the area-weighted angle). Any other box is kept.
std::vector<DetBox> mergeBoxes(std::vector<DetBox>& boxes);

// Puts boxes into reading order: rows from top to bottom. Rows form in a
// sweep in sortBoxes order: a box joins the row being formed when it shares a
// line (as mergeBoxes means it) with any box of that row, so the words of a
// slanting line stay one row; otherwise it begins the next row. Within a row,
// boxes are read from left to right (equal left edges from the top), except
// that two boxes with columns in common that do not share a line (two lines
// beside a box as tall as both) are read from the top. A row is put in order
// by inserting its boxes in sortBoxes order, each moving back over the boxes
// it is read before and stopping at the first it is not, so that boxes whose
// pairs contradict one another still get one definite order.
void sortReadingOrder(std::vector<DetBox>& boxes);

}  // namespace glyphd
