#include "engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "models.h"
#include "preprocess.h"
#include "utf8.h"
#include "utils.h"

namespace glyphd {
namespace {

// The white border around the prepared page.
constexpr int64_t kBorder = 20;

// Lines slanting by more than this (radians, exclusive) are turned level
// before reading; up to pi/3 (the double just above 64-bit pi / 3).
constexpr double kMinStraighten = 0.01;
constexpr double kMaxStraighten = 1.0471975511965979;

// The runtime library: ORT_DLL_PATH as given, else the one beside the
// executable, else "" for the system's library search.
std::string ortLibraryPath() {
  if (const char* env = std::getenv("ORT_DLL_PATH")) {
    std::string_view path = trimSpace(env);
    if (!path.empty()) return std::string(path);
  }
  if (std::string exe = exePath(); !exe.empty()) {
    std::string beside = joinPath(dirName(exe), "libonnxruntime.so");
    if (fileExists(beside)) return beside;
  }
  return "";
}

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

// Sorts the boxes into reading order and keeps the first kMaxLines.
void orderLines(std::vector<DetBox>& boxes, Logger& logger) {
  sortBoxes(boxes);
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

// The same for a box's corners, on a page of w x h.
void unborderCorners(int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1, int64_t w, int64_t h) {
  x0 = unborder(x0, w), x1 = unborder(x1, w);
  y0 = unborder(y0, h), y1 = unborder(y1, h);
}

// The runner stored under `size`, else under "server", else under the first
// model size that has one.
template <typename Table>
const typename Table::mapped_type* chooseBySize(const Table& table, const std::string& size) {
  if (auto it = table.find(size); it != table.end()) return &it->second;
  if (auto it = table.find("server"); it != table.end()) return &it->second;
  for (std::string_view s : kModelSizes) {
    if (auto it = table.find(std::string(s)); it != table.end()) return &it->second;
  }
  return table.empty() ? nullptr : &table.begin()->second;
}

}  // namespace

// ---- Start-up ----------------------------------------------------------------

Engine::Engine(Config config, Logger& log) : cfg(std::move(config)), logger(log) {}
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> newEngine(Config cfg, Logger& logger) {
  Result<ResolvedModels> models = resolveModels(cfg);
  if (!models) return fail(models.error());
  // Every session runs on one pool of Threads intra-op threads: a run may use
  // all of them, and the runs of concurrent workers and requests share them
  // instead of each session keeping idle threads of its own.
  const int64_t threads = cfg.Threads > 0 ? cfg.Threads : 2;
  Result<std::shared_ptr<OrtRuntime>> runtime = initOrt(ortLibraryPath(), threads);
  if (!runtime) return fail(runtime.error());
  const std::shared_ptr<OrtRuntime>& rt = *runtime;

  auto e = std::make_unique<Engine>(cfg, logger);
  for (const auto& [size, model] : models->rec) {
    std::span<const uint8_t> keys;
    if (auto own = models->keysBySize.find(size); own != models->keysBySize.end()) {
      keys = own->second;
      logger.log("rec engine {}: using per-model dict ({} bytes)", size, own->second.size());
    } else if (models->keys) {
      keys = *models->keys;
    }
    Result<RecEngine> chinese = newRecEngine(rt, model, keys, 48, "chinese", threads);
    if (!chinese) {
      logger.log("rec chinese init failed for size {}: {}", size, chinese.error().message);
      continue;
    }
    std::vector<RecEngine> list;
    list.push_back(std::move(*chinese));
    if (auto latinModel = models->recLatin.find(size);
        latinModel != models->recLatin.end() && !latinModel->second.empty()) {
      std::span<const uint8_t> latinKeys;
      if (models->keysLatin) latinKeys = *models->keysLatin;
      Result<RecEngine> latin = newRecEngine(rt, latinModel->second, latinKeys, 32, "latin", threads);
      if (latin) {
        list.push_back(std::move(*latin));
      } else {
        logger.log("rec latin init failed for size {}: {}", size, latin.error().message);
      }
    }
    e->recEngines.emplace(size, std::move(list));
  }

  for (const auto& [size, model] : models->det) {
    auto runner = newDetEngine(rt, model, threads);
    if (!runner) {
      logger.log("det model init failed for size {}: {}", size, runner.error().message);
      continue;
    }
    e->detEngines.emplace(size, std::move(*runner));
  }

  if (!models->docOri.empty()) {
    auto runner = newClsEngine(rt, models->docOri, "doc-orientation", threads);
    if (runner) {
      e->docOri = std::move(*runner);
    } else {
      logger.log("doc orientation init failed: {}", runner.error().message);
    }
  }
  if (!models->textlineOri.empty()) {
    auto runner = newClsEngine(rt, models->textlineOri, "textline-orientation", threads);
    if (runner) {
      e->textlineOri = std::move(*runner);
    } else {
      logger.log("textline orientation init failed: {}", runner.error().message);
    }
  }
  if (!models->docUnwarp.empty()) {
    auto runner = newUnwarpEngine(rt, models->docUnwarp, threads);
    if (runner) {
      e->unwarp = std::move(*runner);
    } else {
      logger.log("doc unwarp init failed: {}", runner.error().message);
    }
  }

  e->initialized = true;
  return e;  // the model bytes go with `models`
}

// ---- Page preparation and runner choice -------------------------------------

Image Engine::preprocessDoc(Image img, const Config& cfg) const {
  std::optional<Image> corrected;  // set when a step replaced the page
  auto page = [&]() -> const Image& { return corrected ? *corrected : img; };

  if (cfg.UseDocOrientationClassify && docOri) {
    if (Result<Image> turned = docOri->apply(page())) {
      corrected = std::move(*turned);
    } else {
      logger.log("doc orientation failed: {}", turned.error().message);
    }
  }
  if (cfg.UseDocUnwarping && page().width > 600 && page().height > 600) {
    if (!unwarp) {
      logger.log("doc unwarp enabled but model not available");
    } else if (Result<Image> flat = unwarp->apply(page())) {
      corrected = std::move(*flat);
    } else {
      logger.log("doc unwarp failed: {}", flat.error().message);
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

const DetEngine* Engine::getDet(const Config& cfg) const {
  const auto* runner = chooseBySize(detEngines, cfg.ModelSize);
  return runner ? runner->get() : nullptr;
}

std::span<const RecEngine> Engine::getRecEngines(const Config& cfg) const {
  const auto* list = chooseBySize(recEngines, cfg.ModelSize);
  return list ? std::span<const RecEngine>(*list) : std::span<const RecEngine>();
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
      lineCropRect(box.x0, box.y0, box.x1, box.y1, cfg.DetUnclipRatio, page.width, page.height);
  if (r.x1 - r.x0 < 4 || r.y1 - r.y0 < 4) return std::nullopt;
  Image line = cropImage(page, r.x0, r.y0, r.x1, r.y1);
  if (std::abs(box.angle) > kMinStraighten && std::abs(box.angle) < kMaxStraighten) {
    line = rotateBilinear(line, -box.angle);
  }
  if (cfg.UseTextlineOrientation && textlineOri) {
    if (Result<Image> upright = textlineOri->apply(line)) {
      line = std::move(*upright);
    } else {
      logger.log("textline orientation failed: {}", upright.error().message);
    }
  }
  return PreparedLine{std::move(line), r};
}

Result<CtcResult> Engine::readLine(const Image& line, std::span<const RecEngine> runners,
                                   const Config& cfg, bool aligned) const {
  std::vector<const RecEngine*> selected = selectRecEngines(runners, cfg.ParseLanguage);
  if (selected.empty()) return fail("no recognition engines");
  CtcResult best;
  best.score = -1.0;
  for (const RecEngine* runner : selected) {
    Result<CtcResult> r = aligned ? runner->recognizeAligned(line) : runner->recognize(line);
    if (!r) {
      logger.log("rec failed ({}): {}", runner->name, r.error().message);
      continue;
    }
    if (r->score > best.score || (r->score == best.score && r->text.size() > best.text.size())) {
      best = std::move(*r);
    }
  }
  best.text = std::string(trimSpace(best.text));
  return best;
}

Result<std::string> Engine::recognizeLine(const Image& line, std::span<const RecEngine> runners,
                                          const Config& cfg) const {
  Result<CtcResult> r = readLine(line, runners, cfg, false);
  if (!r) return fail(r.error());
  return std::move(r->text);
}

Result<CtcResult> Engine::recognizeLineAligned(const Image& line,
                                               std::span<const RecEngine> runners,
                                               const Config& cfg) const {
  return readLine(line, runners, cfg, true);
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
                                           std::span<const RecEngine> runners, const Config& request) const {
  const Config cfg = request;  // the workers' shared copy
  orderLines(boxes, logger);
  const size_t n = boxes.size();
  WorkQueue<size_t> jobs(n);
  WorkQueue<RecResult> results(n);
  // An exception must not leave a worker thread, where it would end the
  // process: the first one fails the call and the boxes still queued are
  // passed over. Every job still yields its result.
  std::mutex failureMu;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};

  auto readBox = [&](size_t idx, RecResult& out) {
    std::optional<PreparedLine> line = prepareLine(page, boxes[idx], cfg);
    if (!line) return;
    if (Result<std::string> text = recognizeLine(line->image, runners, cfg)) {
      out.text = std::move(*text);
      out.box = boxes[idx];
    } else {
      logger.log("rec line failed: {}", text.error().message);
    }
  };
  auto work = [&] {
    while (std::optional<size_t> idx = jobs.pop()) {
      RecResult out{static_cast<int64_t>(*idx), "", DetBox{}};
      if (!failed) {
        try {
          readBox(*idx, out);
        } catch (...) {
          std::lock_guard lock(failureMu);
          if (!failure) failure = std::current_exception();
          failed = true;
        }
      }
      results.push(std::move(out));
    }
  };

  const int64_t count = cfg.Threads > 0 ? cfg.Threads : 2;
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
  if (!initialized) return fail("onnxruntime not initialized");
  const Image page = preprocessDoc(std::move(img), cfg);
  const DetEngine* det = getDet(cfg);
  const std::span<const RecEngine> runners = getRecEngines(cfg);
  if (!det) return recognizeLine(page, runners, cfg);
  Result<std::vector<DetBox>> boxes = det->detect(page, detParams(cfg));
  if (!boxes) {
    logger.log("det failed, fallback to rec: {}", boxes.error().message);
    return recognizeLine(page, runners, cfg);
  }
  if (boxes->empty()) return recognizeLine(page, runners, cfg);
  Result<std::string> text = recognizeBoxes(page, *boxes, runners, cfg);
  if (!text || !text->empty()) return text;
  return recognizeLine(page, runners, cfg);
}

// ---- Detailed text and detection ------------------------------------------------

Result<DetailedText> Engine::recognizeDetailed(Image img, const Config& cfg) const {
  if (!initialized) return fail("onnxruntime not initialized");
  const Image page = preprocessDoc(std::move(img), cfg);
  const DetEngine* det = getDet(cfg);
  const std::span<const RecEngine> runners = getRecEngines(cfg);
  auto wholePage = [&]() -> Result<DetailedText> {
    Result<std::string> text = recognizeLine(page, runners, cfg);
    if (!text) return fail(text.error());
    return DetailedText{std::move(*text), {}};
  };
  if (!det) return wholePage();
  Result<std::vector<DetBox>> boxes = det->detect(page, detParams(cfg));
  if (!boxes) return fail(boxes.error());
  if (boxes->empty()) return wholePage();
  orderLines(*boxes, logger);

  DetailedText out;
  out.boxes.reserve(boxes->size());
  LineGrouping lines;
  for (const DetBox& box : *boxes) {
    std::optional<PreparedLine> line = prepareLine(page, box, cfg);
    if (!line) continue;
    Result<CtcResult> read = recognizeLineAligned(line->image, runners, cfg);
    if (!read) {
      logger.log("rec line failed: {}", read.error().message);
      continue;
    }
    if (read->text.empty()) continue;
    const CropRect& r = line->rect;
    out.boxes.push_back(BoxDetail{box.x0, box.y0, box.x1, box.y1, box.score, box.angle, read->text,
                                  approxCharBoxes(r.x0, r.y0, r.x1, r.y1, read->text, read->steps,
                                                  read->stepCount)});
    lines.add(read->text, box.y0, box.y1);
  }
  out.text = lines.finish();

  // Hand the boxes out in the page's own frame, without the border.
  const int64_t w = page.width - 2 * kBorder, h = page.height - 2 * kBorder;
  for (BoxDetail& d : out.boxes) {
    unborderCorners(d.x0, d.y0, d.x1, d.y1, w, h);
    for (CharBox& c : d.chars) unborderCorners(c.x0, c.y0, c.x1, c.y1, w, h);
  }
  return out;
}

Result<std::vector<DetBox>> Engine::detect(Image img, const Config& cfg) const {
  if (!initialized) return fail("onnxruntime not initialized");
  const DetEngine* det = getDet(cfg);
  if (!det) return std::vector<DetBox>{};
  const Image page = preprocessDoc(std::move(img), cfg);
  Result<std::vector<DetBox>> boxes = det->detect(page, detParams(cfg));
  if (!boxes) return fail(boxes.error());
  const int64_t w = page.width - 2 * kBorder, h = page.height - 2 * kBorder;
  for (DetBox& b : *boxes) unborderCorners(b.x0, b.y0, b.x1, b.y1, w, h);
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
