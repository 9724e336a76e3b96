#include "handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "debug_page.h"
#include "escape.h"
#include "image_decode.h"
#include "json.h"
#include "options.h"
#include "origin.h"

namespace glyphd {

// ---- JSON answers -------------------------------------------------------------

namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

void writeCorners(JsonWriter& w, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  w.key("x0");
  w.integer(x0);
  w.key("y0");
  w.integer(y0);
  w.key("x1");
  w.integer(x1);
  w.key("y1");
  w.integer(y1);
}

void writeScoreAngle(JsonWriter& w, double score, double angle) {
  w.key("score");
  w.number(score);
  w.key("angle");
  w.number(angle);
}

void writeChars(JsonWriter& w, const std::vector<CharBox>& chars) {
  w.beginArray();
  for (const auto& ch : chars) {
    w.beginObject();
    w.key("ch");
    w.string(ch.ch);
    writeCorners(w, ch.x0, ch.y0, ch.x1, ch.y1);
    w.endObject();
  }
  w.endArray();
}

void writeLines(JsonWriter& w, const std::vector<BoxDetail>& lines) {
  w.beginArray();
  for (const auto& line : lines) {
    w.beginObject();
    writeCorners(w, line.x0, line.y0, line.x1, line.y1);
    writeScoreAngle(w, line.score, line.angle);
    w.key("text");
    w.string(line.text);
    if (!line.chars.empty()) {
      w.key("chars");
      writeChars(w, line.chars);
    }
    w.endObject();
  }
  w.endArray();
}

}  // namespace

Result<std::string> encodeResponse(const Response& answer) {
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.string(answer.status);
  if (!answer.text.empty()) {
    w.key("text");
    w.string(answer.text);
  }
  if (!answer.meta.empty()) {
    w.key("meta");
    w.beginObject();
    for (const auto& [key, value] : answer.meta) {  // std::map: byte order
      w.key(key);
      if (auto* n = std::get_if<int64_t>(&value))
        w.integer(*n);
      else if (auto* text = std::get_if<std::string>(&value))
        w.string(*text);
      else
        writeLines(w, std::get<std::vector<BoxDetail>>(value));
    }
    w.endObject();
  }
  if (answer.error) {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.string(answer.error->code);
    w.key("message");
    w.string(answer.error->message);
    w.endObject();
  }
  w.endObject();
  return std::move(w).finish();
}

Result<std::string> encodeBoxes(std::span<const DetBox> boxes) {
  JsonWriter w;
  w.beginObject();
  w.key("boxes");
  w.beginArray();
  for (const auto& b : boxes) {
    w.beginObject();
    writeCorners(w, b.x0, b.y0, b.x1, b.y1);
    writeScoreAngle(w, b.score, b.angle);
    w.endObject();
  }
  w.endArray();
  w.key("status");
  w.string("ok");
  w.endObject();
  return std::move(w).finish();
}

namespace {

// The status and "Content-Type" go out in any case; the body only whole.
void writeJSONText(HttpResponse& res, unsigned status, const Result<std::string>& text) {
  res.setHeader("Content-Type", kJsonContentType);
  res.status = status;
  res.body = text ? *text + "\n" : std::string();
}

}  // namespace

void writeJSON(HttpResponse& res, unsigned status, const Response& answer) {
  writeJSONText(res, status, encodeResponse(answer));
}

// ---- The recognition routes -------------------------------------------------------

namespace {

void writeError(HttpResponse& res, unsigned status, std::string code, std::string message) {
  writeJSON(res, status, Response{.status = "error", .error = ApiError{std::move(code), std::move(message)}});
}

void writePage(HttpResponse& res, std::string_view fileName, std::string_view error, std::string_view output) {
  res.setHeader("Content-Type", kDebugPageContentType);
  res.body = renderDebugPage(fileName, error, output);
}

// The upload of a recognition request, read and decoded.
struct Upload {
  size_t size = 0;  // bytes read
  std::string fileName;
  OCROptions options;
  DecodedImage decoded;
};

enum class Failed { kReading, kDecoding };
struct UploadError {
  Failed stage;
  Error error;
  std::string fileName;
};

using Payload = std::expected<OCRPayload, PayloadError>;

// Reads the upload, awaiting the body on the connection's strand.
asio::awaitable<Payload> readPayload(const Service& s, HttpRequest& req) {
  RequestView view{
      .contentType = req.header("Content-Type"),
      .optionsHeader = req.header("X-OCR-Options"),
      .rawQuery = req.rawQuery(),
      .body = [&req](std::span<uint8_t> buf) { return req.readBody(buf); },
      .limitBody = [&req](int64_t maxBytes) { req.limitBody(maxBytes); },
  };
  co_return co_await readOCRPayload(view, s.cfg.maxBytes);
}

// Decodes the image of the upload read (a worker thread's job).
std::expected<Upload, UploadError> decodeUpload(Payload payload) {
  if (!payload)
    return std::unexpected(UploadError{Failed::kReading, payload.error().error, payload.error().fileName});
  auto decoded = decodeImage(payload->bytes);
  if (!decoded) return std::unexpected(UploadError{Failed::kDecoding, decoded.error(), payload->fileName});
  return Upload{payload->bytes.size(), std::move(payload->fileName), std::move(payload->options),
                std::move(*decoded)};
}

// Logs "<route> read failed: ..." or "<route> decode failed: ...".
void logUploadFailure(Service& s, std::string_view route, const UploadError& failure) {
  const char* step = failure.stage == Failed::kReading ? "read" : "decode";
  s.logger.log("{} {} failed: {}", route, step, escapeForLog(failure.error.message));
}

// The JSON error answer of a failed upload.
void writeUploadError(HttpResponse& res, const UploadError& failure) {
  writeError(res, 400, failure.stage == Failed::kReading ? "read_failed" : "invalid_image", failure.error.message);
}

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The text, with the line records when `boxes` asks for them.
Result<DetailedText> recognizePage(const Service& s, Image image, const Config& cfg, bool boxes) {
  if (boxes) return s.ocr->recognizeDetailed(std::move(image), cfg);
  auto text = s.ocr->recognize(std::move(image), cfg);
  if (!text) return fail(text.error());
  return DetailedText{.text = std::move(*text), .boxes = {}};
}

// The work of "POST /ocr" once the slot is held and the declared length
// passed; runs on a worker thread.
void answerOCR(Service& s, HttpRequest& req, HttpResponse& res, Payload payload) {
  auto upload = decodeUpload(std::move(payload));
  if (!upload) {
    logUploadFailure(s, "ocr", upload.error());
    return writeUploadError(res, upload.error());
  }
  const auto start = Clock::now();
  const Config cfg = applyOptions(s.cfg, upload->options);
  const bool boxes = req.query("boxes") == "1" || upload->options.returnBoxes.value_or(false);
  auto read = recognizePage(s, std::move(upload->decoded.image), cfg, boxes);
  if (!read) {
    s.logger.log("ocr recognize failed: {}", escapeForLog(read.error().message));
    return writeError(res, 500, "ocr_failed", read.error().message);
  }

  const std::string& format = upload->decoded.format;
  s.logger.log("ocr ok: bytes={} format={} elapsedMs={} textLen={}", upload->size, format, millisSince(start),
               read->text.size());
  Response answer{.status = "ok", .text = std::move(read->text)};
  answer.meta["elapsedMs"] = millisSince(start);  // read again: never below the logged figure
  answer.meta["format"] = format;
  answer.meta["engine"] = std::string("onnxruntime");
  if (boxes) {
    answer.meta["boxes"] = static_cast<int64_t>(read->boxes.size());
    answer.meta["boxesDetail"] = std::move(read->boxes);
  }
  writeJSON(res, 200, answer);
}

// The work of "POST /debug/boxes" once the slot is held; logs nothing.
void answerBoxes(Service& s, HttpRequest&, HttpResponse& res, Payload payload) {
  auto upload = decodeUpload(std::move(payload));
  if (!upload) return writeUploadError(res, upload.error());
  auto found = s.ocr->detect(std::move(upload->decoded.image), applyOptions(s.cfg, upload->options));
  if (!found) return writeError(res, 500, "det_failed", found.error().message);
  writeJSONText(res, 200, encodeBoxes(*found));
}

// The work of "POST /debug/ocr" once the slot is held and the declared
// length passed: the outcome shown in the page.
void answerDebugOCR(Service& s, HttpRequest&, HttpResponse& res, Payload payload) {
  auto upload = decodeUpload(std::move(payload));
  if (!upload) {
    logUploadFailure(s, "debug/ocr", upload.error());
    return writePage(res, upload.error().fileName, upload.error().error.message, "");
  }
  const auto start = Clock::now();
  auto text = s.ocr->recognize(std::move(upload->decoded.image), applyOptions(s.cfg, upload->options));
  if (!text) {
    s.logger.log("debug/ocr recognize failed: {}", escapeForLog(text.error().message));
    return writePage(res, upload->fileName, text.error().message, "");
  }
  const std::string& format = upload->decoded.format;
  std::string meta = fmt::format("format={} elapsedMs={}", format, millisSince(start));
  s.logger.log("debug/ocr ok: name={} bytes={} format={} elapsedMs={} textLen={}",
               requestValueForLog(upload->fileName), upload->size, format, millisSince(start), text->size());
  writePage(res, upload->fileName, "", meta + "\n" + *text);
}

// ---- The slot sequence shared by the recognition routes ----------------------

// Why a recognition route answers before its work starts.
enum class Refusal { kBusy, kTooLarge };

void refuseJson(HttpResponse& res, Refusal why) {
  if (why == Refusal::kBusy)
    writeError(res, 503, "busy", "server busy");
  else
    writeError(res, 413, "payload_too_large", "payload too large");
}

void refuseInPage(HttpResponse& res, Refusal why) {
  writePage(res, "", why == Refusal::kBusy ? "server busy" : "payload too large", "");
}

// A route that runs the engine.
struct SlotRoute {
  std::string_view logName;  // the word in front of its log lines; empty: it logs nothing
  void (*refuse)(HttpResponse& res, Refusal why);
  void (*work)(Service& s, HttpRequest& req, HttpResponse& res, Payload payload);  // runs on a worker thread
};

constexpr SlotRoute kOcrRoute{"ocr", refuseJson, answerOCR};
constexpr SlotRoute kBoxesRoute{"", refuseJson, answerBoxes};
constexpr SlotRoute kDebugOcrRoute{"debug/ocr", refuseInPage, answerDebugOCR};

// Holds a request's slot from its grant until its answer has been written
// (or could not be), however the handler ends. The request is counted when
// the handler ends, before the answer is written: the answer that reaches
// the request limit closes its connection, so that no request sent behind
// it is read, and the self-stop starts once that answer is out.
class SlotHold {
 public:
  SlotHold(Service& s, HttpResponse& res) : s_(s), res_(res), reachedLimit_(std::make_shared<bool>(false)) {
    res.afterWrite = [&s, reached = reachedLimit_] {
      if (*reached) s.startSelfStop();
      s.release();
    };
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    *reachedLimit_ = s_.countRequest();
    if (*reachedLimit_) res_.close = true;
  }

 private:
  Service& s_;
  HttpResponse& res_;
  std::shared_ptr<bool> reachedLimit_;  // shared with the answer's afterWrite
};

// A declared body longer than the limit is refused before any of it is read.
bool declaredTooLarge(const Service& s, HttpRequest& req) {
  int64_t length = req.contentLength();
  return length > 0 && length > s.cfg.maxBytes;
}

// Waits for a slot (busy when the request ends first) and holds it until the
// answer is written, so that every outcome below is counted; logs the
// request, refuses a declared length over the limit, reads the upload on
// the connection's strand and runs the route's work on a worker thread.
asio::awaitable<void> withSlot(Service& s, HttpRequest& req, HttpResponse& res, const SlotRoute& route) {
  if (!co_await s.acquire(req.context())) {
    route.refuse(res, Refusal::kBusy);
    co_return;
  }
  SlotHold hold(s, res);
  const bool logs = !route.logName.empty();
  if (logs)
    s.logger.log("{} request: remote={} method={} len={} ua={}", route.logName, req.remoteAddress(),
                 requestValueForLog(req.method()), req.contentLength(), requestValueForLog(req.header("User-Agent")));
  if (declaredTooLarge(s, req)) {
    if (logs)
      s.logger.log("{} rejected: content length {} > max {}", route.logName, req.contentLength(), s.cfg.maxBytes);
    route.refuse(res, Refusal::kTooLarge);
    co_return;
  }
  auto payload = co_await readPayload(s, req);
  co_await runOnWorker([&] { route.work(s, req, res, std::move(payload)); });
}

}  // namespace

asio::awaitable<void> handleOCR(Service& s, HttpRequest& req, HttpResponse& res) {
  return withSlot(s, req, res, kOcrRoute);
}

asio::awaitable<void> handleDebugBoxes(Service& s, HttpRequest& req, HttpResponse& res) {
  return withSlot(s, req, res, kBoxesRoute);
}

asio::awaitable<void> handleDebugPage(Service&, HttpRequest&, HttpResponse& res) {
  writePage(res, "", "", "");
  co_return;
}

asio::awaitable<void> handleDebugOCR(Service& s, HttpRequest& req, HttpResponse& res) {
  return withSlot(s, req, res, kDebugOcrRoute);
}

asio::awaitable<void> handleShutdown(HttpRequest& req, HttpResponse& res, Logger& logger,
                                     const std::function<void()>& gracefulShutdown) {
  const auto origins = req.headers("Origin"), fetchSites = req.headers("Sec-Fetch-Site");
  if (isCrossSite(origins, fetchSites, req.header("Host"))) {
    // Repeated headers are shown as a proxy would join them.
    logger.log("shutdown refused: remote={} origin={} sec-fetch-site={} host={}", req.remoteAddress(),
               requestValueForLog(fmt::format("{}", fmt::join(origins, ", "))),
               requestValueForLog(fmt::format("{}", fmt::join(fetchSites, ", "))),
               requestValueForLog(req.header("Host")));
    writeError(res, 403, "forbidden", "cross-site shutdown refused");
    co_return;
  }
  writeJSON(res, 200, Response{.status = "ok"});
  // The stop starts on a task of its own and may come after the answer: a
  // request sent behind this one on the connection must not be read first.
  res.close = true;
  startTask(gracefulShutdown);
  co_return;
}

}  // namespace glyphd
