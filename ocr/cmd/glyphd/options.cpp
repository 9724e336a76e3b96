#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "escape.h"
#include "json.h"
#include "query.h"
#include "utf8.h"

namespace glyphd {

namespace {

// ---- Decoding the options ----------------------------------------------

std::unexpected<Error> typeError(std::string_view value, std::string_view key,
                                 std::string_view type) {
  return fail("json: cannot unmarshal " + std::string(value) + " into Go struct field ocrOptions." +
              std::string(key) + " of type " + std::string(type));
}

// Reads a value of the kind the field takes (see typeOf) into the field.
template <typename T>
Result<void> decodeValue(JsonReader& in, T& out, std::string_view key);

Result<void> readValue(JsonReader& in, std::string& out, std::string_view) {
  out = in.readString();
  return {};
}

Result<void> readValue(JsonReader& in, std::optional<bool>& out, std::string_view) {
  out = in.readBool();
  return {};
}

Result<void> readValue(JsonReader& in, std::optional<int64_t>& out, std::string_view key) {
  // Only integers written without fraction or exponent, in range.
  std::string_view text = in.readNumber();
  int64_t v;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return typeError("number " + cutInput(text), key, "int64");
  }
  out = v;
  return {};
}

Result<void> readValue(JsonReader& in, std::optional<double>& out, std::string_view key) {
  std::string_view text = in.readNumber();
  double v;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow gives zero or a subnormal; only overflow is an error.
    v = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(v)) return typeError("number " + cutInput(text), key, "float64");
  }
  out = v;
  return {};
}

Result<void> readValue(JsonReader& in, std::vector<std::string>& out, std::string_view key) {
  out.clear();
  in.beginArray();
  while (in.nextElement()) {
    out.emplace_back();
    if (auto r = decodeValue(in, out.back(), key); !r) return r;
  }
  return {};
}

// The JSON kind a field takes, and its type as the error texts name it.
struct FieldType {
  JsonKind kind;
  std::string_view name;
};
constexpr FieldType typeOf(const std::string&) { return {JsonKind::kString, "string"}; }
constexpr FieldType typeOf(const std::optional<bool>&) { return {JsonKind::kBool, "bool"}; }
constexpr FieldType typeOf(const std::optional<int64_t>&) { return {JsonKind::kNumber, "int64"}; }
constexpr FieldType typeOf(const std::optional<double>&) { return {JsonKind::kNumber, "float64"}; }
constexpr FieldType typeOf(const std::vector<std::string>&) { return {JsonKind::kArray, "[]string"}; }

// Null makes a field "not given": a text keeps its value, the others clear.
void clearOnNull(std::string&) {}
template <typename T>
void clearOnNull(T& out) {
  out = T{};
}

template <typename T>
Result<void> decodeValue(JsonReader& in, T& out, std::string_view key) {
  JsonKind kind = in.peek();
  if (kind == JsonKind::kNull) {
    in.readNull();
    clearOnNull(out);
    return {};
  }
  FieldType type = typeOf(out);
  if (kind != type.kind) {
    in.skip();
    return typeError(jsonKindName(kind), key, type.name);
  }
  return readValue(in, out, key);
}

using Decoder = Result<void> (*)(JsonReader&, OCROptions&, std::string_view key);

template <auto Member>
Result<void> decodeMember(JsonReader& in, OCROptions& o, std::string_view key) {
  return decodeValue(in, o.*Member, key);
}

struct Field {
  std::string_view key;
  Decoder decode;
};

constexpr Field kFields[] = {
    {"markdownIgnoreLabels", decodeMember<&OCROptions::markdownIgnoreLabels>},
    {"modelSize", decodeMember<&OCROptions::modelSize>},
    {"useDocOrientationClassify", decodeMember<&OCROptions::useDocOrientationClassify>},
    {"useDocUnwarping", decodeMember<&OCROptions::useDocUnwarping>},
    {"useTextlineOrientation", decodeMember<&OCROptions::useTextlineOrientation>},
    {"returnBoxes", decodeMember<&OCROptions::returnBoxes>},
    {"textDetLimitType", decodeMember<&OCROptions::textDetLimitType>},
    {"textDetLimitSideLen", decodeMember<&OCROptions::textDetLimitSideLen>},
    {"textDetThresh", decodeMember<&OCROptions::textDetThresh>},
    {"textDetBoxThresh", decodeMember<&OCROptions::textDetBoxThresh>},
    {"textDetUnclipRatio", decodeMember<&OCROptions::textDetUnclipRatio>},
    {"textRecScoreThresh", decodeMember<&OCROptions::textRecScoreThresh>},
    {"parseLanguage", decodeMember<&OCROptions::parseLanguage>},
};

// `key` under Unicode simple case folding, as far as it can reach the ASCII
// field names: ASCII letters in lower case, KELVIN SIGN as 'k', LATIN SMALL
// LETTER LONG S as 's'; every other byte stays as it is.
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k', i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 's', i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  std::string folded = foldKey(key);
  for (const Field& f : kFields) {
    if (foldKey(f.key) == folded) return &f;
  }
  return nullptr;
}

// ---- Reading the request -------------------------------------------------

std::unexpected<PayloadError> payloadError(Error error, std::string fileName = {}) {
  return std::unexpected(PayloadError{std::move(error), std::move(fileName)});
}

// The payload of a form read from the body.
std::expected<OCRPayload, PayloadError> readMultipart(const RequestView& req, const Result<MultipartForm>& form,
                                                      int64_t limit, int64_t cap) {
  // The parser may put words in front of the body's refusal.
  if (!form && form.error().kind == ErrorKind::kTooLarge) return payloadError(Error{"payload too large"});
  if (!form) return payloadError(form.error());
  const FormFile* upload = form->file("image");
  if (!upload) upload = form->file("file");
  if (!upload) return payloadError(Error{"missing image file"});

  OCRPayload out;
  out.fileName = upload->fileName();
  auto bytes = upload->read(cap);
  if (!bytes) return payloadError(bytes.error(), out.fileName);
  if (static_cast<int64_t>(bytes->size()) > limit) {
    return payloadError(Error{"payload too large"}, out.fileName);
  }
  out.bytes = std::move(*bytes);

  // The form's "options": the query's values come before the text fields'.
  QueryValues query = parseQuery(req.rawQuery);
  std::string text;
  if (const std::string* q = query.first("options")) {
    text = *q;
  } else if (const std::string* v = form->value("options")) {
    text = *v;
  }
  if (text.empty()) text = req.optionsHeader;
  if (text.empty()) text = query.get("options");
  auto options = parseOCROptions(text);
  if (!options) return payloadError(options.error(), out.fileName);
  out.options = std::move(*options);
  return out;
}

// `body`, of which no more than `bound` bytes are handed on: a byte beyond
// them fails the read with "payload too large" (ErrorKind::kTooLarge), the
// error the connection gives for a chunk declared beyond them. Every byte up
// to the bound is handed on, so how the body arrives in pieces never
// changes which error a form gets.
BodyReader boundedBody(const BodyReader& body, int64_t bound) {
  auto left = std::make_shared<int64_t>(bound);
  return [&body, left](std::span<uint8_t> buf) -> asio::awaitable<Result<size_t>> {
    // At the bound one byte more tells a longer body from one that ends.
    size_t room = *left > 0 ? static_cast<size_t>(std::min<uint64_t>(buf.size(), static_cast<uint64_t>(*left))) : 1;
    auto n = co_await body(buf.first(room));
    if (n && *n > 0 && *left == 0) co_return fail("payload too large", ErrorKind::kTooLarge);
    if (n) *left -= static_cast<int64_t>(*n);
    co_return n;
  };
}

// The most of a form's body that is read: the largest image plus the reserve
// for its text fields and part headers.
int64_t formBound(int64_t limit) {
  if (limit > std::numeric_limits<int64_t>::max() - kFormMemoryReserve) return std::numeric_limits<int64_t>::max();
  return std::max<int64_t>(limit + kFormMemoryReserve, 0);
}

// The payload of a raw body read up to the cap.
std::expected<OCRPayload, PayloadError> readRaw(const RequestView& req, Result<std::vector<uint8_t>> bytes,
                                                int64_t limit) {
  if (!bytes) return payloadError(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > limit) return payloadError(Error{"payload too large"});
  std::string text(req.optionsHeader);
  if (text.empty()) text = parseQuery(req.rawQuery).get("options");
  auto options = parseOCROptions(text);
  if (!options) return payloadError(options.error());
  return OCRPayload{std::move(*bytes), "", std::move(*options)};
}

}  // namespace

Result<OCROptions> parseOCROptions(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return OCROptions{};
  if (auto valid = validateJson(text); !valid) return fail(valid.error());
  JsonReader in(text);
  JsonKind kind = in.peek();
  if (kind == JsonKind::kNull) return OCROptions{};
  if (kind != JsonKind::kObject) {
    return fail("json: cannot unmarshal " + std::string(jsonKindName(kind)) +
                " into Go value of type main.ocrOptions");
  }
  OCROptions opts;
  in.beginObject();
  std::string key;
  while (in.nextMember(key)) {
    const Field* field = findField(key);
    if (!field) {
      in.skip();
      continue;
    }
    if (auto r = field->decode(in, opts, field->key); !r) return fail(r.error());
  }
  return opts;
}

Config applyOptions(Config cfg, const OCROptions& o) {
  if (!o.modelSize.empty()) cfg.modelSize = o.modelSize;
  if (!o.textDetLimitType.empty()) cfg.detLimitType = o.textDetLimitType;
  if (o.textDetLimitSideLen && *o.textDetLimitSideLen > 0) cfg.detLimitLen = *o.textDetLimitSideLen;
  if (o.textDetThresh) cfg.detThresh = *o.textDetThresh;
  if (o.textDetBoxThresh) cfg.detBoxThresh = *o.textDetBoxThresh;
  if (o.textDetUnclipRatio) cfg.detUnclipRatio = *o.textDetUnclipRatio;
  if (o.useDocOrientationClassify) cfg.useDocOrientationClassify = *o.useDocOrientationClassify;
  if (o.useDocUnwarping) cfg.useDocUnwarping = *o.useDocUnwarping;
  if (o.useTextlineOrientation) cfg.useTextlineOrientation = *o.useTextlineOrientation;
  if (!o.parseLanguage.empty()) cfg.parseLanguage = o.parseLanguage;
  return cfg;
}

asio::awaitable<std::expected<OCRPayload, PayloadError>> readOCRPayload(const RequestView& request, int64_t limit) {
  // Reading limit+1 bytes tells an image of exactly `limit` bytes from a
  // longer one; a negative limit reads nothing and refuses everything.
  int64_t cap = limit < 0 ? 0 : limit == std::numeric_limits<int64_t>::max() ? limit : limit + 1;
  if (toLowerUnicode(request.contentType).starts_with("multipart/")) {
    const int64_t bound = formBound(limit);
    if (request.limitBody) request.limitBody(bound);
    const BodyReader body = boundedBody(request.body, bound);
    // The first file "image" is the upload whatever follows it: once it
    // passes the limit, nothing after it can change the answer.
    auto form = co_await parseMultipartForm(request.contentType, body, limit, cap, "image");
    co_return readMultipart(request, form, limit, cap);
  }
  if (request.limitBody) request.limitBody(std::max<int64_t>(limit, 0));
  auto bytes = co_await readUpTo(request.body, cap);
  co_return readRaw(request, std::move(bytes), limit);
}

}  // namespace glyphd
