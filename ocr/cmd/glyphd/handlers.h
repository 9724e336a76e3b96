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
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "http_server.h"
#include "service.h"

namespace glyphd {

// ---- Answer records, written as JSON members in field order -----------------

struct apiError {
  std::string Code;     // "code"
  std::string Message;  // "message"
};

struct charBoxResp {
  std::string Ch;                          // "ch"
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // inclusive corners
};

struct boxDetailResp {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  double Score = 0;
  double Angle = 0;
  std::string Text;                // written also when empty
  std::vector<charBoxResp> Chars;  // "chars", left out when empty
};

struct boxResp {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  double Score = 0;
  double Angle = 0;
};

// A "meta" value: a count or milliseconds, a text, or the line list.
using metaValue = std::variant<int64_t, std::string, std::vector<boxDetailResp>>;

// The envelope of every answer of writeJSON.
struct response {
  std::string Status{};                     // "status": "ok" or "error"
  std::string Text{};                       // "text", left out when empty
  std::map<std::string, metaValue> Meta{};  // "meta", keys in byte order; left out when empty
  std::optional<apiError> Error{};          // "error", left out when absent
};

// The JSON text of an answer, without its line feed; fails when a float in
// it is not finite.
Result<std::string> encodeResponse(const response& answer);
// {"boxes":[...],"status":"ok"}: the success body of "POST /debug/boxes".
Result<std::string> encodeBoxes(const std::vector<boxResp>& boxes);

// Sets "Content-Type" to "application/json; charset=utf-8", the status, and
// the body to the answer's JSON text and a line feed, or to nothing when the
// answer cannot be encoded.
void writeJSON(HttpResponse& res, unsigned status, const response& answer);

// ---- Routes -------------------------------------------------------------------

// "POST /ocr": the text, and with "boxes=1" or "returnBoxes" the lines with
// their character boxes.
asio::awaitable<void> handleOCR(service& s, HttpRequest& req, HttpResponse& res);
// "POST /debug/boxes": the detection boxes alone. Logs nothing.
asio::awaitable<void> handleDebugBoxes(service& s, HttpRequest& req, HttpResponse& res);
// "GET /" (every path no other route takes) and "GET /debug/ocr": the blank
// debug page. Takes no slot, logs nothing.
asio::awaitable<void> handleDebugPage(service& s, HttpRequest& req, HttpResponse& res);
// "POST /debug/ocr": plain recognition shown in the debug page, status 200
// whatever the outcome.
asio::awaitable<void> handleDebugOCR(service& s, HttpRequest& req, HttpResponse& res);
// "POST /shutdown": answers {"status":"ok"} and starts `gracefulShutdown`
// as a task of its own (startTask). Takes no slot, is not counted, logs
// nothing.
asio::awaitable<void> handleShutdown(HttpRequest& req, HttpResponse& res,
                                     const std::function<void()>& gracefulShutdown);

}  // namespace glyphd
