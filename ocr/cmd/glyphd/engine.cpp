#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "preprocess.h"
#include "utf8.h"

namespace glyphd {
namespace {

// The white border around the prepared page.
constexpr int64_t kBorder = 20;

// Lines slanting by more than this (radians, exclusive) are turned level
// before reading; up to pi/3 (the double just above 64-bit pi / 3).
constexpr double kMinStraighten = 0.01;
constexpr double kMaxStraighten = 1.0471975511965979;

// A queue between the request's thread and its recognition workers, made
// with room for every item of the call: push neither waits nor allocates, so
// a worker can always hand in its result.
template <typename T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : items_(capacity) {}

  // At most `capacity` pushes in all.
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      items_[end_++] = std::move(item);
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next item; none once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || next_ < end_; });
    if (next_ == end_) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<T> items_;
  size_t next_ = 0, end_ = 0;  // items_[next_, end_) wait
  bool closed_ = false;
};

// The outcome of one box: empty text and a zero box when it was skipped or
// its reading failed.
struct RecResult {
  int64_t idx = 0;
  std::string text;
  DetBox box;
};

// The most lines one request reads. A real page holds a few hundred at most;
// a small crafted image can hold thousands of tiny ones, each a recognition
// run, and would hold its slot for minutes.
constexpr size_t kMaxLines = 1000;

// Puts the boxes into reading order and keeps the first kMaxLines.
void orderLines(std::vector<DetBox>& boxes, Logger& logger) {
  sortReadingOrder(boxes);
  if (boxes.size() <= kMaxLines) return;
  logger.log("ocr lines over the limit: found={} read={}", boxes.size(), kMaxLines);
  boxes.resize(kMaxLines);
}

// The characters of `s`; every byte outside a valid sequence is one U+FFFD.
std::vector<std::string> splitCharacters(std::string_view s) {
  std::vector<std::string> chars;
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    if (r.cp == kInvalidRune) {
      chars.emplace_back("\xEF\xBF\xBD");
    } else {
      chars.emplace_back(s.substr(pos, r.len));
    }
    pos += r.len;
  }
  return chars;
}

// Moves a coordinate of the prepared page into the page's own frame,
// clamped to [0, size - 1].
int64_t unborder(int64_t v, int64_t size) {
  return std::max<int64_t>(0, std::min(v - kBorder, size - 1));
}

// The same for a box's corners, given the prepared (bordered) page.
void unborderCorners(int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1, const Image& bordered) {
  const int64_t w = bordered.width - 2 * kBorder, h = bordered.height - 2 * kBorder;
  x0 = unborder(x0, w), x1 = unborder(x1, w);
  y0 = unborder(y0, h), y1 = unborder(y1, h);
}

}  // namespace

// ---- Start-up and the opening step ---------------------------------------------

// One request's pass through the engine: the runners its model size and
// language choose and its detection settings, all worked out once.
struct Engine::Pass {
  const DetEngine* det = nullptr;         // none: no detection
  std::vector<const RecEngine*> readers;  // in the order they are tried
  DetParams detParams;
};

// A box's line image and the page rectangle it was cut from.
struct Engine::PreparedLine {
  Image image;
  CropRect rect;
};

// A box's best reading and the page rectangle its line was cut from.
struct Engine::LineReading {
  CtcResult ctc;
  CropRect rect;
};

Engine::Engine(Logger& log) : initialized_(false), logger_(log) {}

Engine::Engine(Logger& log, RunnerRegistry runners)
    : initialized_(true), logger_(log), runners_(std::move(runners)) {}

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> newEngine(const Config& cfg, Logger& logger) {
  Result<RunnerRegistry> runners = RunnerRegistry::load(cfg, logger);
  if (!runners) return fail(runners.error());
  return std::make_unique<Engine>(logger, std::move(*runners));
}

Result<Engine::Pass> Engine::begin(const Config& cfg) const {
  if (!initialized_) return fail("onnxruntime not initialized");
  return Pass{runners_.det(cfg.modelSize),
              selectRecEngines(runners_.rec(cfg.modelSize), cfg.parseLanguage), detParams(cfg)};
}

// ---- Page preparation ------------------------------------------------------------

Image Engine::preprocessDoc(Image img, const Config& cfg) const {
  std::optional<Image> corrected;  // set when a step replaced the page
  auto page = [&]() -> const Image& { return corrected ? *corrected : img; };

  if (const ClsEngine* docOri = runners_.docOri(); cfg.useDocOrientationClassify && docOri) {
    if (Result<Image> turned = docOri->apply(page())) {
      corrected = std::move(*turned);
    } else {
      logger_.log("doc orientation failed: {}", turned.error().message);
    }
  }
  if (cfg.useDocUnwarping && page().width > 600 && page().height > 600) {
    if (const UnwarpEngine* unwarp = runners_.unwarp(); !unwarp) {
      logger_.log("doc unwarp enabled but model not available");
    } else if (Result<Image> flat = unwarp->apply(page())) {
      corrected = std::move(*flat);
    } else {
      logger_.log("doc unwarp failed: {}", flat.error().message);
    }
  }

  const Image& src = page();
  const int64_t w = std::max<int64_t>(src.width, 0), h = std::max<int64_t>(src.height, 0);
  Image out(w + 2 * kBorder, h + 2 * kBorder);
  std::fill(out.pix.begin(), out.pix.end(), uint8_t{255});
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  for (int64_t y = 0; y < h && rowBytes > 0; ++y) {
    std::memcpy(out.at(kBorder, kBorder + y), src.at(src.minX, src.minY + y), rowBytes);
  }
  return out;
}

// ---- Lines -------------------------------------------------------------------

CropRect lineCropRect(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double unclipRatio,
                      int64_t pageW, int64_t pageH) {
  CropRect r{x0, y0, x1 + 1, y1 + 1};
  if (unclipRatio >= 2.0) {
    const int64_t pad = std::max<int64_t>(static_cast<int64_t>((r.y1 - r.y0) * 0.3), 2);
    r = {std::max<int64_t>(r.x0 - pad, 0), std::max<int64_t>(r.y0, 0),
         std::min(r.x1 + pad, pageW), std::min(r.y1, pageH)};
    if (r.x1 <= r.x0 || r.y1 <= r.y0) r = {};
  }
  return r;
}

std::optional<Engine::PreparedLine> Engine::prepareLine(const Image& page, const DetBox& box,
                                                        const Config& cfg) const {
  const CropRect r =
      lineCropRect(box.x0, box.y0, box.x1, box.y1, cfg.detUnclipRatio, page.width, page.height);
  if (r.x1 - r.x0 < 4 || r.y1 - r.y0 < 4) return std::nullopt;
  Image line = cropImage(page, r.x0, r.y0, r.x1, r.y1);
  if (std::abs(box.angle) > kMinStraighten && std::abs(box.angle) < kMaxStraighten) {
    line = rotateBilinear(line, -box.angle);
  }
  if (const ClsEngine* textlineOri = runners_.textlineOri(); cfg.useTextlineOrientation && textlineOri) {
    if (Result<Image> upright = textlineOri->apply(line)) {
      line = std::move(*upright);
    } else {
      logger_.log("textline orientation failed: {}", upright.error().message);
    }
  }
  return PreparedLine{std::move(line), r};
}

Result<CtcResult> Engine::recognizeLine(const Image& line, const Pass& pass) const {
  if (pass.readers.empty()) return fail("no recognition engines");
  CtcResult best;
  best.score = -1.0;
  for (const RecEngine* runner : pass.readers) {
    Result<CtcResult> r = runner->recognize(line);
    if (!r) {
      logger_.log("rec failed ({}): {}", runner->name, r.error().message);
      continue;
    }
    if (r->score > best.score || (r->score == best.score && r->text.size() > best.text.size())) {
      best = std::move(*r);
    }
  }
  best.text = std::string(trimSpace(best.text));
  return best;
}

std::optional<Engine::LineReading> Engine::readBox(const Image& page, const DetBox& box,
                                                   const Pass& pass, const Config& cfg) const {
  std::optional<PreparedLine> line = prepareLine(page, box, cfg);
  if (!line) return std::nullopt;
  Result<CtcResult> read = recognizeLine(line->image, pass);
  if (!read) {
    logger_.log("rec line failed: {}", read.error().message);
    return std::nullopt;
  }
  return LineReading{std::move(*read), line->rect};
}

Result<std::string> Engine::readWholePage(const Image& page, const Pass& pass) const {
  Result<CtcResult> read = recognizeLine(page, pass);
  if (!read) return fail(read.error());
  return std::move(read->text);
}

std::vector<size_t> longestLinesFirst(std::span<const DetBox> boxes) {
  // A line is read at a fixed height, so its cost grows with width / height.
  auto length = [&](size_t i) {
    const DetBox& b = boxes[i];
    return static_cast<double>(b.x1 - b.x0 + 1) / static_cast<double>(std::max<int64_t>(b.y1 - b.y0 + 1, 1));
  };
  std::vector<size_t> order(boxes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return length(a) > length(b); });
  return order;
}

void LineGrouping::add(const std::string& text, int64_t y0, int64_t y1) {
  if (text.empty()) return;
  const int64_t centre = (y0 + y1) / 2, height = y1 - y0 + 1;
  if (open_.empty()) {
    open_ = text;
  } else {
    const auto threshold = static_cast<int64_t>(0.6 * static_cast<double>(std::max(lastHeight_, height)));
    if (std::abs(centre - lastCentre_) <= threshold) {
      open_ += ' ';
      open_ += text;
    } else {
      lines_.push_back(std::move(open_));
      open_ = text;
    }
  }
  lastCentre_ = centre;
  lastHeight_ = height;
}

std::string LineGrouping::finish() {
  if (!open_.empty()) lines_.push_back(std::move(open_));
  open_.clear();
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  lines_.clear();
  return out;
}

// ---- Plain text ----------------------------------------------------------------

Result<std::string> Engine::recognizeBoxes(const Image& page, std::vector<DetBox>& boxes,
                                           const Pass& pass, const Config& cfg) const {
  orderLines(boxes, logger_);
  const size_t n = boxes.size();
  WorkQueue<size_t> jobs(n);
  WorkQueue<RecResult> results(n);
  // An exception must not leave a worker thread, where it would end the
  // process: the first one fails the call and the boxes still queued are
  // passed over. Every job still yields its result.
  std::mutex failureMu;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};

  auto work = [&] {
    while (std::optional<size_t> idx = jobs.pop()) {
      RecResult out{static_cast<int64_t>(*idx), "", DetBox{}};
      if (!failed) {
        try {
          if (std::optional<LineReading> read = readBox(page, boxes[*idx], pass, cfg)) {
            out.text = std::move(read->ctc.text);
            out.box = boxes[*idx];
          }
        } catch (...) {
          std::lock_guard lock(failureMu);
          if (!failure) failure = std::current_exception();
          failed = true;
        }
      }
      results.push(std::move(out));
    }
  };

  const int64_t count = cfg.threads > 0 ? cfg.threads : 2;
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::exception&) {
      break;  // the system refused more threads: go on with those running
    }
  }
  for (size_t i : longestLinesFirst(boxes)) jobs.push(i);
  jobs.close();
  if (workers.empty()) work();  // not one thread could start: read here

  std::vector<RecResult> table(n);
  for (size_t i = 0; i < n; ++i) {
    RecResult r = *results.pop();
    table[static_cast<size_t>(r.idx)] = std::move(r);
  }
  if (failed) return fail(errorOf(failure).wrap("recognition worker"));
  LineGrouping lines;
  for (const RecResult& r : table) lines.add(r.text, r.box.y0, r.box.y1);
  return lines.finish();
}

Result<std::string> Engine::recognize(Image img, const Config& cfg) const {
  Result<Pass> pass = begin(cfg);
  if (!pass) return fail(pass.error());
  const Image page = preprocessDoc(std::move(img), cfg);
  if (!pass->det) return readWholePage(page, *pass);
  Result<std::vector<DetBox>> boxes = pass->det->detect(page, pass->detParams);
  if (!boxes) {
    logger_.log("det failed, fallback to rec: {}", boxes.error().message);
    return readWholePage(page, *pass);
  }
  if (boxes->empty()) return readWholePage(page, *pass);
  Result<std::string> text = recognizeBoxes(page, *boxes, *pass, cfg);
  if (!text || !text->empty()) return text;
  return readWholePage(page, *pass);
}

// ---- Detailed text and detection ------------------------------------------------

Result<DetailedText> Engine::recognizeDetailed(Image img, const Config& cfg) const {
  Result<Pass> pass = begin(cfg);
  if (!pass) return fail(pass.error());
  const Image page = preprocessDoc(std::move(img), cfg);
  auto wholePage = [&]() -> Result<DetailedText> {
    Result<std::string> text = readWholePage(page, *pass);
    if (!text) return fail(text.error());
    return DetailedText{std::move(*text), {}};
  };
  if (!pass->det) return wholePage();
  Result<std::vector<DetBox>> boxes = pass->det->detect(page, pass->detParams);
  if (!boxes) return fail(boxes.error());
  if (boxes->empty()) return wholePage();
  orderLines(*boxes, logger_);

  DetailedText out;
  out.boxes.reserve(boxes->size());
  LineGrouping lines;
  for (const DetBox& box : *boxes) {
    std::optional<LineReading> read = readBox(page, box, *pass, cfg);
    if (!read || read->ctc.text.empty()) continue;
    const CtcResult& ctc = read->ctc;
    const CropRect& r = read->rect;
    out.boxes.push_back(BoxDetail{box.x0, box.y0, box.x1, box.y1, box.score, box.angle, ctc.text,
                                  approxCharBoxes(r.x0, r.y0, r.x1, r.y1, ctc.text, ctc.steps,
                                                  ctc.stepCount)});
    lines.add(ctc.text, box.y0, box.y1);
  }
  out.text = lines.finish();

  // Hand the boxes out in the page's own frame, without the border.
  for (BoxDetail& d : out.boxes) {
    unborderCorners(d.x0, d.y0, d.x1, d.y1, page);
    for (CharBox& c : d.chars) unborderCorners(c.x0, c.y0, c.x1, c.y1, page);
  }
  return out;
}

Result<std::vector<DetBox>> Engine::detect(Image img, const Config& cfg) const {
  Result<Pass> pass = begin(cfg);
  if (!pass) return fail(pass.error());
  if (!pass->det) return std::vector<DetBox>{};
  const Image page = preprocessDoc(std::move(img), cfg);
  Result<std::vector<DetBox>> boxes = pass->det->detect(page, pass->detParams);
  if (!boxes) return fail(boxes.error());
  for (DetBox& b : *boxes) unborderCorners(b.x0, b.y0, b.x1, b.y1, page);
  return boxes;
}

// ---- Character boxes --------------------------------------------------------------

std::vector<CharBox> approxCharBoxes(int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                                     std::string_view text, std::span<const int64_t> stepPositions,
                                     int64_t steps) {
  if (text.empty() || steps <= 0) return {};
  const int64_t w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return {};
  std::vector<std::string> chars = splitCharacters(text);
  const size_t n = chars.size();
  const double T = static_cast<double>(steps);

  std::vector<double> centre(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t p = n == stepPositions.size()
                    ? stepPositions[i]
                    : static_cast<int64_t>(static_cast<double>(i) * T / static_cast<double>(n));
    p = std::clamp<int64_t>(p, 0, steps - 1);
    centre[i] = (static_cast<double>(p) + 0.5) / T;
  }

  const double width = static_cast<double>(w);
  std::vector<CharBox> boxes;
  boxes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double left = i == 0 ? 0.0 : (centre[i - 1] + centre[i]) * 0.5;
    const double right = i + 1 == n ? 1.0 : (centre[i] + centre[i + 1]) * 0.5;
    const int64_t bx0 = std::max(x0 + static_cast<int64_t>(std::floor(left * width)), x0);
    int64_t bx1 = std::min(x0 + static_cast<int64_t>(std::ceil(right * width)) - 1, x1 - 1);
    bx1 = std::max(bx1, bx0);
    boxes.push_back(CharBox{std::move(chars[i]), bx0, y0, bx1, y1 - 1});
  }
  return boxes;
}

}  // namespace glyphd
