// Request intake: the image bytes and the per-request options of a
// recognition request, and the options applied to a copy of the settings.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "multipart.h"

namespace glyphd {

// Per-request options, decoded from JSON text. An absent optional and an
// empty text both mean "not given"; the zero record changes nothing.
struct OCROptions {
  std::vector<std::string> markdownIgnoreLabels;    // "markdownIgnoreLabels", no effect
  std::string modelSize;                            // "modelSize"
  std::optional<bool> useDocOrientationClassify;    // "useDocOrientationClassify"
  std::optional<bool> useDocUnwarping;              // "useDocUnwarping"
  std::optional<bool> useTextlineOrientation;       // "useTextlineOrientation"
  std::optional<bool> returnBoxes;                  // "returnBoxes", read by the handler
  std::string textDetLimitType;                     // "textDetLimitType"
  std::optional<int64_t> textDetLimitSideLen;       // "textDetLimitSideLen"
  std::optional<double> textDetThresh;              // "textDetThresh"
  std::optional<double> textDetBoxThresh;           // "textDetBoxThresh"
  std::optional<double> textDetUnclipRatio;         // "textDetUnclipRatio"
  std::optional<double> textRecScoreThresh;         // "textRecScoreThresh", no effect
  std::string parseLanguage;                        // "parseLanguage"

  bool operator==(const OCROptions&) const = default;
};

// Decodes options text. Blank text (Unicode white space) and the JSON literal
// null give the zero record. Otherwise the text must be exactly one JSON
// object: keys match the JSON names above exactly, else ignoring letter case;
// unknown keys are skipped; a later duplicate wins; null for a key means not
// given. Errors carry the decoder's text: where the JSON is malformed
// ("invalid character 'x' after object key"), or which key got what
// ("json: cannot unmarshal string into Go struct field
// ocrOptions.useDocUnwarping of type bool").
Result<OCROptions> parseOCROptions(std::string_view text);

// `cfg` with the options applied, in the order modelSize, textDetLimitType,
// textDetLimitSideLen (only when > 0), textDetThresh, textDetBoxThresh,
// textDetUnclipRatio, the three flags, parseLanguage. Values are taken as
// given, without trimming or range checks.
Config applyOptions(Config cfg, const OCROptions& opts);

// What intake needs of an HTTP request.
struct RequestView {
  std::string_view contentType;    // first "Content-Type" value; "" when absent
  std::string_view optionsHeader;  // first "X-OCR-Options" value; "" when absent
  std::string_view rawQuery;       // the URL's query, without '?'
  BodyReader body;                 // the request body
  // Bounds the body before it is read (HttpRequest::limitBody); may be empty.
  std::function<void(int64_t)> limitBody = {};
};

struct OCRPayload {
  std::vector<uint8_t> bytes;  // the image, not yet checked to be one
  std::string fileName;        // the upload's name (multipart only), else ""
  OCROptions options;
};

struct PayloadError {
  Error error;
  std::string fileName;  // set once the multipart upload was chosen
};

// Reads the image and the options of a request, `limit` being the largest
// accepted image in bytes.
//  - A Content-Type beginning "multipart/" (any letter case): the body is
//    parsed as a form (file data beyond `limit` spooled to an unlinked
//    temporary file); the upload is the first file part named "image", else
//    "file" ("missing image file"). Options: the first "options" value of
//    the query and then of the form's text fields; when empty, the header;
//    when empty, the query's "options" again.
//  - Otherwise the body is the image. Options: the header, else the query.
// More than `limit` bytes of image give "payload too large"; at most limit+1
// bytes are read of a raw body. A form is read no further than its first
// file part "image" once that passes `limit` (the upload, whatever follows),
// nor beyond `limit` plus kFormMemoryReserve bytes in all: a longer body
// gives "payload too large" without a file name. Body limits are handed to
// `limitBody` first, so that a chunk declared beyond them is refused before
// its bytes come. Parser, body and option errors come as they are, with the
// file name once the upload was chosen. The body is awaited where the caller
// runs; `request` must stay valid until the read has ended.
asio::awaitable<std::expected<OCRPayload, PayloadError>> readOCRPayload(const RequestView& request, int64_t limit);

}  // namespace glyphd
