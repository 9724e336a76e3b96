// The recognition engine: one per process. Built once at start-up from the
// runner registry, then only read: any number of requests (and their
// recognition workers) use it at once without a lock.
//
// Every box the engine hands out (the boxes of detect, the line and
// character boxes of recognizeDetailed) is in the frame of the page that
// detection saw, without the 20-pixel white border the engine adds: without
// orientation correction or unwarping, that is the uploaded image's own
// pixel frame; after either, the frame of the corrected page. Coordinates are
// clamped to that page.
//
// The request context is not taken: once a call has started it runs to its
// end, even when the client has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "det.h"
#include "error.h"
#include "image.h"
#include "logger.h"
#include "rec.h"
#include "runner_registry.h"

namespace glyphd {

// One recognised character, approximated from the line's CTC alignment.
// Corners are inclusive.
struct CharBox {
  std::string ch;  // one code point, UTF-8
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One line that was read: its detection box (corners inclusive, not
// widened), detection score and angle, its trimmed text (never empty) and its
// character boxes (possibly none).
struct BoxDetail {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double score = 0;
  double angle = 0;
  std::string text;
  std::vector<CharBox> chars;
};

// What recognizeDetailed gives: the text (lines joined by "\n") and one
// record per line box that read as text, in reading order.
struct DetailedText {
  std::string text;
  std::vector<BoxDetail> boxes;
};

// The rectangle [x0, x1) x [y0, y1) cut from a page of pageW x pageH pixels
// for the box with inclusive corners (x0, y0)-(x1, y1): widened sideways by
// 0.3 of its height (at least 2) and clipped to the page when unclipRatio is
// 2 or more.
struct CropRect {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
CropRect lineCropRect(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double unclipRatio,
                      int64_t pageW, int64_t pageH);

class Engine {
 public:
  // An engine that is not initialized: every request answers "onnxruntime
  // not initialized". newEngine makes the usable ones.
  explicit Engine(Logger& logger);
  // An initialized engine that reads with `runners`.
  Engine(Logger& logger, RunnerRegistry runners);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool initialized() const { return initialized_; }

  // Every entry point refuses with "onnxruntime not initialized" first, then
  // chooses its runners by cfg.modelSize (see RunnerRegistry) and its
  // readers by cfg.parseLanguage (selectRecEngines). A line is read by every
  // chosen reader and the best-scoring reading kept, trimmed; a failing
  // reader is logged and skipped, and a line fails only with "no recognition
  // engines".
  //
  // The entry points take the image by value and let it go once the
  // bordered page is made: a caller that moves its upload in keeps one copy
  // of a large page in memory, not two.

  // Plain text of the page. The boxes are put into reading order (rows
  // top to bottom, each left to right: sortReadingOrder) and the first 1000
  // kept ("ocr lines over the limit: found=N read=1000" logged
  // when there were more), read by cfg.threads workers (2 when not positive),
  // the longest lines handed out first, and the readings grouped into lines.
  // When there is no detector, detection fails or finds nothing, or every
  // line reads empty, the whole page is read as one line. Fails when a
  // worker meets an exception (a failed allocation, say): "recognition
  // worker: " and its text; the process and the other requests go on.
  // Otherwise only the whole-page reading fails.
  Result<std::string> recognize(Image img, const Config& cfg) const;

  // Text and line records, the same at most 1000 lines read one after
  // another in the caller's thread. A failing detection fails the call; the
  // whole page is read only when there is no detector or no box.
  Result<DetailedText> recognizeDetailed(Image img, const Config& cfg) const;

  // The detection boxes of the page, in the detector's order; no boxes and
  // no error when there is no detector (the page is then not prepared).
  Result<std::vector<DetBox>> detect(Image img, const Config& cfg) const;

  // The page after the optional orientation correction and unwarping (each
  // failure logged and skipped), copied into a raster 40 pixels wider and
  // higher with an opaque white 20-pixel border. Detection, crops and the
  // whole-page reading all work in this frame.
  Image preprocessDoc(Image img, const Config& cfg) const;

 private:
  struct Pass;
  struct PreparedLine;
  struct LineReading;

  // The opening step of every entry point.
  Result<Pass> begin(const Config& cfg) const;
  // Crop (widened when detUnclipRatio >= 2), size test, straightening and
  // text-line orientation; none when the box is too small to read.
  std::optional<PreparedLine> prepareLine(const Image& page, const DetBox& box,
                                          const Config& cfg) const;
  Result<CtcResult> recognizeLine(const Image& line, const Pass& pass) const;
  // None when the box is too small or its reading failed (logged).
  std::optional<LineReading> readBox(const Image& page, const DetBox& box, const Pass& pass,
                                     const Config& cfg) const;
  Result<std::string> readWholePage(const Image& page, const Pass& pass) const;
  Result<std::string> recognizeBoxes(const Image& page, std::vector<DetBox>& boxes,
                                     const Pass& pass, const Config& cfg) const;

  bool initialized_;
  Logger& logger_;
  RunnerRegistry runners_;
};

// Loads the runner registry (RunnerRegistry::load) and makes the engine
// that reads with it. Fails only when the model store or ONNX Runtime fails.
Result<std::unique_ptr<Engine>> newEngine(const Config& cfg, Logger& logger);

// Character boxes over the line rectangle [x0, x1) x [y0, y1): each character
// sits at the relative position of its CTC step among `steps` time steps.
// One box per code point of `text`, or none.
std::vector<CharBox> approxCharBoxes(int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                                     std::string_view text, std::span<const int64_t> stepPositions,
                                     int64_t steps);

// The indices of `boxes` in the order their readings should start so that
// the workers finish together: the widest for its height (the longest
// recognition input) first, ties in the boxes' own order.
std::vector<size_t> longestLinesFirst(std::span<const DetBox> boxes);

// Joins the readings of boxes in reading order into lines: a reading whose
// box centre lies within 0.6 of the taller box's height of the previous
// reading's centre continues its line after a blank. Empty readings are
// passed over.
class LineGrouping {
 public:
  void add(const std::string& text, int64_t y0, int64_t y1);
  // The finished lines joined by "\n".
  std::string finish();

 private:
  std::string open_;
  std::vector<std::string> lines_;
  int64_t lastCentre_ = 0, lastHeight_ = 0;
};

}  // namespace glyphd
