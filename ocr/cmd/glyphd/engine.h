// The recognition engine: one per process. Built once at start-up with every
// model runner it can make, then only read: any number of requests (and
// their recognition workers) use it at once without a lock.
//
// Every box the engine hands out (the boxes of Detect, the line and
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
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cls.h"
#include "config.h"
#include "det.h"
#include "error.h"
#include "image.h"
#include "logger.h"
#include "rec.h"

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
  // An engine without runners that is not initialized: every request answers
  // "onnxruntime not initialized". newEngine makes the usable ones.
  Engine(Config cfg, Logger& logger);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Plain text of the page. Lines are read by Threads workers (2 when not
  // positive); when there is no detector, detection fails or finds nothing,
  // or every line reads empty, the whole page is read as one line. Errors:
  // "onnxruntime not initialized", recognizeBoxes's, the whole-page reading's.
  //
  // The entry points take the image by value and let it go once the
  // bordered page is made: a caller that moves its upload in keeps one copy
  // of a large page in memory, not two.
  Result<std::string> recognize(Image img, const Config& cfg) const;

  // Text and line records, lines read one after another in the caller's
  // thread, at most 1000 of them as in recognizeBoxes. A failing detection fails the call; the whole page is read only
  // when there is no detector or no box.
  Result<DetailedText> recognizeDetailed(Image img, const Config& cfg) const;

  // The detection boxes of the page, in the detector's order; no boxes and
  // no error when there is no detector.
  Result<std::vector<DetBox>> detect(Image img, const Config& cfg) const;

  // ---- Steps of the entry points, each usable on its own ----

  // The page after the optional orientation correction and unwarping (each
  // failure logged and skipped), copied into a raster 40 pixels wider and
  // higher with an opaque white 20-pixel border. Detection, crops and the
  // whole-page reading all work in this frame.
  Image preprocessDoc(Image img, const Config& cfg) const;

  // The runners stored under cfg.ModelSize, else under "server", else under
  // the first model size (in kModelSizes order) that has any. Null / empty
  // when there are none.
  const DetEngine* getDet(const Config& cfg) const;
  std::span<const RecEngine> getRecEngines(const Config& cfg) const;

  // Reads one line image with the runners that cfg.ParseLanguage selects and
  // keeps the best-scoring reading (trimmed); a failing runner is logged and
  // skipped. Fails only with "no recognition engines".
  Result<std::string> recognizeLine(const Image& line, std::span<const RecEngine> runners,
                                    const Config& cfg) const;
  // The same, keeping the winning runner's CTC step positions and count.
  Result<CtcResult> recognizeLineAligned(const Image& line, std::span<const RecEngine> runners,
                                         const Config& cfg) const;

  // Sorts `boxes` (top, then left), keeps the first 1000 ("ocr lines over
  // the limit: found=N read=1000" logged when there were more), reads them
  // with Threads workers (the
  // longest lines handed out first) and groups the readings into lines;
  // empty when nothing read. Fails only when a worker meets an exception (a
  // failed allocation, say): "recognition worker: " and its text. The
  // process and the other requests go on.
  Result<std::string> recognizeBoxes(const Image& page, std::vector<DetBox>& boxes,
                             std::span<const RecEngine> runners, const Config& cfg) const;

  // The registry, filled by newEngine and read-only afterwards.
  bool initialized = false;
  Config cfg;
  Logger& logger;
  std::map<std::string, std::vector<RecEngine>> recEngines;  // "chinese" first
  std::map<std::string, std::shared_ptr<const DetEngine>> detEngines;
  std::shared_ptr<const ClsEngine> docOri;       // each may be absent
  std::shared_ptr<const ClsEngine> textlineOri;
  std::shared_ptr<const UnwarpEngine> unwarp;

 private:
  // A box's line image and the page rectangle it was cut from.
  struct PreparedLine {
    Image image;
    CropRect rect;
  };
  // Crop (widened when DetUnclipRatio >= 2), size test, straightening and
  // text-line orientation; none when the box is too small to read.
  std::optional<PreparedLine> prepareLine(const Image& page, const DetBox& box,
                                          const Config& cfg) const;
  Result<CtcResult> readLine(const Image& line, std::span<const RecEngine> runners,
                             const Config& cfg, bool aligned) const;
};

// Resolves the models, loads ONNX Runtime (ORT_DLL_PATH, else
// "libonnxruntime.so" beside the executable, else the system's search) and
// builds every runner it can; a runner that fails is logged and left out.
// Fails only when the model store or ONNX Runtime fails.
Result<std::unique_ptr<Engine>> newEngine(Config cfg, Logger& logger);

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
