/*
 * Drives a Beast basic_parser that stores the request line and fields in plain strings and copies
 * body bytes into the caller's `out` span. Once the head is read, refuseHead decides whether it is
 * served or which status line closes the connection; malformedBody names a failed body read.
 * parseRequest runs the same sequence over a byte string: feed until the head is done, check it,
 * then switch to eager mode and drain the body through a 4096-byte buffer.
 */
#include "request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "query.h"

namespace glyphd {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

bool isHttpError(const error_code& ec) {
  // Beast's HTTP errors share one category, so any end_of_stream code stands in for all of them.
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Whether the request line in `buffered` ends in a well-formed HTTP version
// (one the parser refused as unsupported rather than malformed).
bool hasHttpVersion(std::string_view buffered) {
  std::string_view line = buffered.substr(0, buffered.find("\r\n"));
  if (line.size() < 8) return false;
  // The last 8 characters of the line, e.g. "HTTP/2.0" in "GET / HTTP/2.0".
  std::string_view v = line.substr(line.size() - 8);
  return v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

// Whether `host` can be a Host value: a host name, IPv4 or bracketed IPv6
// address with an optional port, in the characters of a URI's authority
// without user information (empty is allowed: a target without authority).
bool validHost(std::string_view host) {
  static constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=%:[]";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kPunctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace

// ---- The parser ---------------------------------------------------------------

std::string_view fieldValue(const HeaderFields& fields, std::string_view name) {
  // Linear scan; the first match in sent order wins.
  for (const auto& [k, v] : fields)
    if (beast::iequals(k, name)) return v;
  return {};
}

std::vector<std::string_view> fieldValues(const HeaderFields& fields, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [k, v] : fields)
    if (beast::iequals(k, name)) values.push_back(v);
  return values;
}

size_t RequestParser::fieldCount(std::string_view name) const {
  return std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return beast::iequals(f.first, name); });
}

void RequestParser::on_request_impl(http::verb, string_view m, string_view t, int v, error_code&) {
  method = std::string(m);
  target = std::string(t);
  version = v;
}

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  // Only one Transfer-Encoding field whose value is exactly "chunked" is accepted; a second field,
  // or any other value, fails the parse.
  if (f == http::field::transfer_encoding && (sawCoding_ || !beast::iequals(value, "chunked"))) {
    unsupportedCoding = true;
    ec = http::error::bad_transfer_encoding;
    return;
  }
  sawCoding_ = sawCoding_ || f == http::field::transfer_encoding;
  fields.emplace_back(name, value);
}

size_t RequestParser::take(string_view body, error_code& ec) {
  // At most what fits in `out` is copied; returning n tells the parser to hand the rest over
  // again.
  size_t n = std::min(body.size(), out.size());
  std::memcpy(out.data(), body.data(), n);
  out = out.subspan(n);
  // A full buffer stops the parse so that the caller can supply a fresh `out`.
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

// ---- The checks -----------------------------------------------------------------

bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Origin form: everything before '?' is the path.
  if (!before.empty() && before[0] == '/') {
    path = before;
  } else {
    size_t scheme = before.find("://");
    // Absolute form needs a scheme before "://"; a target such as "://h/p" or "h/p" is malformed.
    if (scheme == std::string_view::npos || scheme == 0) return false;
    size_t slash = before.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : before.substr(slash);
  }
  // The path must hold only well-formed %XX escapes; "+" is not treated as a blank here.
  return percentDecode(path, false).has_value();
}

int64_t declaredLength(const RequestParser& parser) {
  if (parser.chunked()) return -1;
  auto len = parser.content_length();
  if (!len) return 0;
  // Clamped so that a length beyond the int64_t range cannot turn negative.
  return static_cast<int64_t>(std::min<uint64_t>(*len, std::numeric_limits<int64_t>::max()));
}

std::string Refusal::answer() const {
  std::string s = "HTTP/1.1 ";
  s += status;
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // With no body the status line doubles as the body, e.g. "400 Bad Request".
  s += body.empty() ? status : body;
  return s;
}

std::optional<Refusal> refuseHead(const error_code& ec, std::string_view buffered, const RequestParser& parser) {
  // The order of checks matters: the header limit is tested first because it can come with any
  // other state of the parser.
  if (ec == http::error::header_limit) return Refusal{"431 Request Header Fields Too Large", {}};
  // unsupportedCoding is set only together with the error it raised in on_field_impl.
  if (ec && parser.unsupportedCoding) return Refusal{"501 Not Implemented", "Unsupported transfer encoding"};
  // An unsupported but well-formed version gets 505; a garbled one falls through to 400 below.
  if (ec == http::error::bad_version && hasHttpVersion(buffered)) return Refusal{"505 HTTP Version Not Supported", {}};
  if (isHttpError(ec) && ec != http::error::end_of_stream) return Refusal{"400 Bad Request", {}};
  // A clean end_of_stream or a connection error closes without an answer.
  if (ec) return Refusal{};
  size_t hosts = parser.fieldCount("Host");
  // HTTP/1.0 may omit Host; from 1.1 on it is required.
  if (parser.version >= 11 && hosts == 0) return Refusal{"400 Bad Request: missing required Host header", {}};
  if (hosts > 1) return Refusal{"400 Bad Request: too many Host headers", {}};
  // field() returns "" when Host is absent, which validHost accepts.
  if (!validHost(parser.field("Host"))) return Refusal{"400 Bad Request: malformed Host header", {}};
  std::string_view path, query;
  if (!splitTarget(parser.target, path, query)) return Refusal{"400 Bad Request", {}};
  return std::nullopt;
}

std::optional<Error> malformedBody(const error_code& ec) {
  // Every way of running out of input mid-body reads as one error.
  if (ec == http::error::partial_message || ec == boost::asio::error::eof || ec == http::error::end_of_stream)
    return Error{"unexpected EOF"};
  if (ec == http::error::body_limit) return Error{"payload too large", ErrorKind::kTooLarge};
  if (isHttpError(ec)) return Error{"malformed chunked encoding"};
  return std::nullopt;
}

// ---- Parsing alone --------------------------------------------------------------

Result<ParsedRequest> parseRequest(std::string_view bytes) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::asio::const_buffer rest(bytes.data(), bytes.size());
  bool starved = false;  // the parser wants more than is left
  // Feeds the parser what is left, then the end of the stream, as the reads
  // of a connection do.
  auto step = [&](error_code& ec) {
    ec = {};
    if (starved || rest.size() == 0) {
      // Without any bytes parsed, end_of_stream plays the role of a peer that closed before
      // sending anything.
      if (parser.got_some()) parser.put_eof(ec);
      else ec = http::error::end_of_stream;
      return;
    }
    // put returns the bytes it consumed; advancing `rest` past them keeps the unparsed tail.
    rest += parser.put(rest, ec);
    // need_more with input used up means the input has ended, so the next step sends the end of
    // stream.
    if (ec == http::error::need_more) ec = {}, starved = true;
  };

  error_code ec;
  while (!ec && !parser.is_header_done()) step(ec);
  // A refused head reports its answer body, or its status when the body is empty; a silent close
  // gives "".
  if (auto refusal = refuseHead(ec, bytes, parser))
    return fail(std::string(refusal->body.empty() ? refusal->status : refusal->body));

  ParsedRequest r;
  r.method = parser.method;
  r.target = parser.target;
  std::string_view path, query;
  // The result is ignored since refuseHead already rejected a malformed target.
  splitTarget(parser.target, path, query);
  r.rawPath = std::string(path);
  r.rawQuery = std::string(query);
  r.version = parser.version;
  r.headers = parser.fields;
  r.chunked = parser.chunked();
  r.contentLength = declaredLength(parser);
  parser.eager(true);  // as a connection reads a body: all that has come at once
  uint8_t chunk[4096];
  while (!parser.is_done()) {
    parser.out = std::span(chunk);
    step(ec);
    // Bytes parsed into this round's buffer are the chunk size less the room still left in `out`.
    r.body.append(reinterpret_cast<const char*>(chunk), sizeof chunk - parser.out.size());
    // need_buffer only means the chunk filled up; the loop continues with a fresh buffer.
    if (ec == http::error::need_buffer) ec = {};
    // Errors outside malformedBody's list fall back to the error code's own message.
    if (ec) return fail(malformedBody(ec).value_or(Error{ec.message()}));
  }
  return r;
}

}  // namespace glyphd
