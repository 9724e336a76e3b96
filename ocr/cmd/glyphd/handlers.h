// The route handlers and their JSON answers.
//
// The three recognition routes ("POST /ocr", "POST /debug/boxes",
// "POST /debug/ocr") each hold a slot of the service from before the upload
// is read until their answer is complete, and are counted when they give it
// back. They read the body on the connection's strand and hand decoding and
// recognition to worker threads; waiting for a slot or for the body blocks
// no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "det.h"
#include "engine.h"
#include "error.h"
#include "http_server.h"
#include "logger.h"
#include "service.h"

namespace glyphd {

// ---- Answer records, written as JSON members in field order -----------------

struct ApiError {
  std::string code;     // "code"
  std::string message;  // "message"
};

// A "meta" value: a count or milliseconds, a text, or the recognised lines.
// A line is written from the engine's record as it stands: "x0", "y0", "x1",
// "y1", "score", "angle", "text" (also when empty) and "chars" (left out
// when empty), each character as "ch", "x0", "y0", "x1", "y1".
using MetaValue = std::variant<int64_t, std::string, std::vector<BoxDetail>>;

// The envelope of every answer of writeJSON.
struct Response {
  std::string status{};                     // "status": "ok" or "error"
  std::string text{};                       // "text", left out when empty
  std::map<std::string, MetaValue> meta{};  // "meta", keys in byte order; left out when empty
  std::optional<ApiError> error{};          // "error", left out when absent
};

// The JSON text of an answer, without its line feed; fails when a float in
// it is not finite.
Result<std::string> encodeResponse(const Response& answer);
// {"boxes":[...],"status":"ok"}: the success body of "POST /debug/boxes",
// each detection box as "x0", "y0", "x1", "y1", "score", "angle".
Result<std::string> encodeBoxes(std::span<const DetBox> boxes);

// Sets "Content-Type" to "application/json; charset=utf-8", the status, and
// the body to the answer's JSON text and a line feed, or to nothing when the
// answer cannot be encoded.
void writeJSON(HttpResponse& res, unsigned status, const Response& answer);

// ---- Routes -------------------------------------------------------------------

// "POST /ocr": the text, and with "boxes=1" or "returnBoxes" the lines with
// their character boxes.
asio::awaitable<void> handleOCR(Service& s, HttpRequest& req, HttpResponse& res);
// "POST /debug/boxes": the detection boxes alone. Logs nothing.
asio::awaitable<void> handleDebugBoxes(Service& s, HttpRequest& req, HttpResponse& res);
// "GET /" (every path no other route takes) and "GET /debug/ocr": the blank
// debug page. Takes no slot, logs nothing.
asio::awaitable<void> handleDebugPage(Service& s, HttpRequest& req, HttpResponse& res);
// "POST /debug/ocr": plain recognition shown in the debug page, status 200
// whatever the outcome.
asio::awaitable<void> handleDebugOCR(Service& s, HttpRequest& req, HttpResponse& res);
// "POST /shutdown": answers {"status":"ok"} and starts `gracefulShutdown`
// as a task of its own (startTask). A request that a browser sent for a
// page of another site (isCrossSite) is refused instead: 403 "forbidden"
// "cross-site shutdown refused", one "shutdown refused: ..." line in the
// log, and the service goes on. Takes no slot, is not counted.
asio::awaitable<void> handleShutdown(HttpRequest& req, HttpResponse& res, Logger& logger,
                                     const std::function<void()>& gracefulShutdown);

}  // namespace glyphd
