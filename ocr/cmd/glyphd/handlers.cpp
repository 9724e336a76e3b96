#include "handlers.h"

#include <chrono>
#include <utility>

#include "debug_page.h"
#include "json.h"
#include "options.h"
#include "preprocess.h"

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

void writeLines(JsonWriter& w, const std::vector<boxDetailResp>& lines) {
  w.beginArray();
  for (const auto& line : lines) {
    w.beginObject();
    writeCorners(w, line.X0, line.Y0, line.X1, line.Y1);
    writeScoreAngle(w, line.Score, line.Angle);
    w.key("text");
    w.string(line.Text);
    if (!line.Chars.empty()) {
      w.key("chars");
      w.beginArray();
      for (const auto& ch : line.Chars) {
        w.beginObject();
        w.key("ch");
        w.string(ch.Ch);
        writeCorners(w, ch.X0, ch.Y0, ch.X1, ch.Y1);
        w.endObject();
      }
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
}

}  // namespace

Result<std::string> encodeResponse(const response& answer) {
  JsonWriter w;
  w.beginObject();
  w.key("status");
  w.string(answer.Status);
  if (!answer.Text.empty()) {
    w.key("text");
    w.string(answer.Text);
  }
  if (!answer.Meta.empty()) {
    w.key("meta");
    w.beginObject();
    for (const auto& [key, value] : answer.Meta) {  // std::map: byte order
      w.key(key);
      if (auto* n = std::get_if<int64_t>(&value))
        w.integer(*n);
      else if (auto* text = std::get_if<std::string>(&value))
        w.string(*text);
      else
        writeLines(w, std::get<std::vector<boxDetailResp>>(value));
    }
    w.endObject();
  }
  if (answer.Error) {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.string(answer.Error->Code);
    w.key("message");
    w.string(answer.Error->Message);
    w.endObject();
  }
  w.endObject();
  return std::move(w).finish();
}

Result<std::string> encodeBoxes(const std::vector<boxResp>& boxes) {
  JsonWriter w;
  w.beginObject();
  w.key("boxes");
  w.beginArray();
  for (const auto& b : boxes) {
    w.beginObject();
    writeCorners(w, b.X0, b.Y0, b.X1, b.Y1);
    writeScoreAngle(w, b.Score, b.Angle);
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

void writeJSON(HttpResponse& res, unsigned status, const response& answer) {
  writeJSONText(res, status, encodeResponse(answer));
}

// ---- The recognition routes -------------------------------------------------------

namespace {

void writeError(HttpResponse& res, unsigned status, std::string code, std::string message) {
  writeJSON(res, status, response{.Status = "error", .Error = apiError{std::move(code), std::move(message)}});
}

void writePage(HttpResponse& res, std::string_view fileName, std::string_view error, std::string_view output) {
  res.setHeader("Content-Type", kDebugPageContentType);
  res.body = renderDebugPage(fileName, error, output);
}

// Counts the request and gives its slot back once its answer has been
// written (or could not be), however the handler ends.
void holdSlotUntilWritten(service& s, HttpResponse& res) {
  res.afterWrite = [&s] {
    s.afterRequest();
    s.release();
  };
}

void logRequest(service& s, std::string_view route, HttpRequest& req) {
  s.logger.log("{} request: remote={} method={} len={} ua={}", route, req.remoteAddress(), req.method(),
               req.contentLength(), req.header("User-Agent"));
}

// A declared body longer than the limit is refused before any of it is read.
bool declaredTooLarge(const service& s, HttpRequest& req) {
  int64_t length = req.contentLength();
  return length > 0 && length > s.cfg.MaxBytes;
}

// The upload of a recognition request, read and decoded.
struct Upload {
  size_t size = 0;  // bytes read
  std::string fileName;
  ocrOptions options;
  DecodedImage decoded;
};

enum class Failed { Reading, Decoding };
struct UploadError {
  Failed stage;
  Error error;
  std::string fileName;
};

// Reads the body (blocking: a worker thread's job) and decodes the image.
std::expected<Upload, UploadError> readUpload(const service& s, HttpRequest& req) {
  RequestView view{
      .contentType = req.header("Content-Type"),
      .optionsHeader = req.header("X-OCR-Options"),
      .rawQuery = req.rawQuery(),
      .body = [&req](std::span<uint8_t> buf) { return req.readBody(buf); },
  };
  auto payload = readOCRPayload(view, s.cfg.MaxBytes);
  if (!payload)
    return std::unexpected(UploadError{Failed::Reading, payload.error().error, payload.error().fileName});
  auto decoded = decodeImage(payload->bytes);
  if (!decoded) return std::unexpected(UploadError{Failed::Decoding, decoded.error(), payload->fileName});
  return Upload{payload->bytes.size(), std::move(payload->fileName), std::move(payload->options),
                std::move(*decoded)};
}

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<boxDetailResp> toResp(const std::vector<BoxDetail>& lines) {
  std::vector<boxDetailResp> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    boxDetailResp r{l.x0, l.y0, l.x1, l.y1, l.score, l.angle, l.text, {}};
    r.Chars.reserve(l.chars.size());
    for (const auto& c : l.chars) r.Chars.push_back({c.ch, c.x0, c.y0, c.x1, c.y1});
    out.push_back(std::move(r));
  }
  return out;
}

// The work of "POST /ocr" once the slot is held and the declared length
// passed; runs on a worker thread.
void answerOCR(service& s, HttpRequest& req, HttpResponse& res) {
  auto upload = readUpload(s, req);
  if (!upload) {
    const Error& e = upload.error().error;
    if (upload.error().stage == Failed::Reading) {
      s.logger.log("ocr read failed: {}", e.message);
      writeError(res, 400, "read_failed", e.message);
    } else {
      s.logger.log("ocr decode failed: {}", e.message);
      writeError(res, 400, "invalid_image", e.message);
    }
    return;
  }
  const auto start = Clock::now();
  const Config cfg = applyOptions(s.cfg, upload->options);
  const bool boxes = req.query("boxes") == "1" || upload->options.ReturnBoxes.value_or(false);

  std::string text;
  std::vector<boxDetailResp> lines;
  if (boxes) {
    auto detailed = s.ocr->recognizeDetailed(std::move(upload->decoded.image), cfg);
    if (detailed) {
      text = std::move(detailed->text);
      lines = toResp(detailed->boxes);
    } else {
      s.logger.log("ocr recognize failed: {}", detailed.error().message);
      return writeError(res, 500, "ocr_failed", detailed.error().message);
    }
  } else {
    auto plain = s.ocr->recognize(std::move(upload->decoded.image), cfg);
    if (!plain) {
      s.logger.log("ocr recognize failed: {}", plain.error().message);
      return writeError(res, 500, "ocr_failed", plain.error().message);
    }
    text = std::move(*plain);
  }

  const std::string& format = upload->decoded.format;
  s.logger.log("ocr ok: bytes={} format={} elapsedMs={} textLen={}", upload->size, format, millisSince(start),
               text.size());
  response answer{.Status = "ok", .Text = std::move(text)};
  answer.Meta["elapsedMs"] = millisSince(start);  // read again: never below the logged figure
  answer.Meta["format"] = format;
  answer.Meta["engine"] = std::string("onnxruntime");
  if (boxes) {
    answer.Meta["boxes"] = static_cast<int64_t>(lines.size());
    answer.Meta["boxesDetail"] = std::move(lines);
  }
  writeJSON(res, 200, answer);
}

// The work of "POST /debug/boxes" once the slot is held; logs nothing.
void answerBoxes(service& s, HttpRequest& req, HttpResponse& res) {
  auto upload = readUpload(s, req);
  if (!upload) {
    const Error& e = upload.error().error;
    bool reading = upload.error().stage == Failed::Reading;
    return writeError(res, 400, reading ? "read_failed" : "invalid_image", e.message);
  }
  auto found = s.ocr->detect(std::move(upload->decoded.image), applyOptions(s.cfg, upload->options));
  if (!found) return writeError(res, 500, "det_failed", found.error().message);
  std::vector<boxResp> boxes;
  boxes.reserve(found->size());
  for (const auto& b : *found) boxes.push_back({b.x0, b.y0, b.x1, b.y1, b.score, b.angle});
  writeJSONText(res, 200, encodeBoxes(boxes));
}

// The work of "POST /debug/ocr" once the slot is held and the declared
// length passed: the outcome shown in the page.
void answerDebugOCR(service& s, HttpRequest& req, HttpResponse& res) {
  auto upload = readUpload(s, req);
  if (!upload) {
    const auto& [stage, e, fileName] = upload.error();
    if (stage == Failed::Reading)
      s.logger.log("debug/ocr read failed: {}", e.message);
    else
      s.logger.log("debug/ocr decode failed: {}", e.message);
    return writePage(res, fileName, e.message, "");
  }
  const auto start = Clock::now();
  auto text = s.ocr->recognize(std::move(upload->decoded.image), applyOptions(s.cfg, upload->options));
  if (!text) {
    s.logger.log("debug/ocr recognize failed: {}", text.error().message);
    return writePage(res, upload->fileName, text.error().message, "");
  }
  const std::string& format = upload->decoded.format;
  std::string meta = fmt::format("format={} elapsedMs={}", format, millisSince(start));
  s.logger.log("debug/ocr ok: name={} bytes={} format={} elapsedMs={} textLen={}", upload->fileName, upload->size,
               format, millisSince(start), text->size());
  writePage(res, upload->fileName, "", meta + "\n" + *text);
}

}  // namespace

asio::awaitable<void> handleOCR(service& s, HttpRequest& req, HttpResponse& res) {
  if (!co_await s.acquire(req.context())) {
    writeError(res, 503, "busy", "server busy");
    co_return;
  }
  holdSlotUntilWritten(s, res);
  logRequest(s, "ocr", req);
  if (declaredTooLarge(s, req)) {
    s.logger.log("ocr rejected: content length {} > max {}", req.contentLength(), s.cfg.MaxBytes);
    writeError(res, 413, "payload_too_large", "payload too large");
    co_return;
  }
  co_await runOnWorker([&] { answerOCR(s, req, res); });
}

asio::awaitable<void> handleDebugBoxes(service& s, HttpRequest& req, HttpResponse& res) {
  if (!co_await s.acquire(req.context())) {
    writeError(res, 503, "busy", "server busy");
    co_return;
  }
  holdSlotUntilWritten(s, res);
  if (declaredTooLarge(s, req)) {
    writeError(res, 413, "payload_too_large", "payload too large");
    co_return;
  }
  co_await runOnWorker([&] { answerBoxes(s, req, res); });
}

asio::awaitable<void> handleDebugPage(service&, HttpRequest&, HttpResponse& res) {
  writePage(res, "", "", "");
  co_return;
}

asio::awaitable<void> handleDebugOCR(service& s, HttpRequest& req, HttpResponse& res) {
  if (!co_await s.acquire(req.context())) {
    writePage(res, "", "server busy", "");
    co_return;
  }
  holdSlotUntilWritten(s, res);
  logRequest(s, "debug/ocr", req);
  if (declaredTooLarge(s, req)) {
    s.logger.log("debug/ocr rejected: content length {} > max {}", req.contentLength(), s.cfg.MaxBytes);
    writePage(res, "", "payload too large", "");
    co_return;
  }
  co_await runOnWorker([&] { answerDebugOCR(s, req, res); });
}

asio::awaitable<void> handleShutdown(HttpRequest&, HttpResponse& res, const std::function<void()>& gracefulShutdown) {
  writeJSON(res, 200, response{.Status = "ok"});
  startTask(gracefulShutdown);
  co_return;
}

}  // namespace glyphd
