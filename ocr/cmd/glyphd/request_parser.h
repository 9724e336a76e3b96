// Reading an HTTP/1.1 request: the parser a connection feeds, the checks a
// request head passes before any handler runs, and the same parse over a
// byte string for checking the parser on its own.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace glyphd {

// Request heads above it are refused with 431.
inline constexpr size_t kHeaderLimit = 1 << 20;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// First value of the field `name` in `fields` (any letter case); empty when
// absent.
std::string_view fieldValue(const HeaderFields& fields, std::string_view name);
// Every value of the field `name` in `fields`, in the order sent.
std::vector<std::string_view> fieldValues(const HeaderFields& fields, std::string_view name);

// Parses one request, keeping its fields in plain strings (Beast's own
// field container refuses values over 64 KB, far below the header limit)
// and handing body bytes straight into the caller's buffer. Set the header
// limit and `body_limit(boost::none)` before use.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  HeaderFields fields;
  // A transfer coding other than a lone "chunked": the body's length is
  // unknown, so the request cannot be read.
  bool unsupportedCoding = false;
  // Where the body goes; each body byte parsed moves it forward. When it is
  // full the parse stops with http::error::need_buffer.
  std::span<uint8_t> out;

  std::string_view field(std::string_view name) const { return fieldValue(fields, name); }
  size_t fieldCount(std::string_view name) const;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view body, error_code& ec);

  bool sawCoding_ = false;
};

// Splits a request target into its escaped path and raw query: origin form
// ("/p?q") or absolute form ("http://host/p?q"). False when malformed.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query);

// The declared body length: -1 for a chunked body, 0 when none is declared.
// The parser takes lengths up to 2^64 - 1; one beyond the signed 64-bit
// range reads as its largest value, which is over any limit.
int64_t declaredLength(const RequestParser& parser);

// Why a request head is refused before any handler runs: the answer's
// status line and body (the status when empty); an empty status means close
// without an answer.
struct Refusal {
  std::string_view status, body;

  // The whole answer, "Connection: close" included.
  std::string answer() const;
};

// Nullopt when the request head that `parser` read from `buffered`, ending
// with `ec`, is served: a complete head with one valid Host (none is fine
// on HTTP/1.0) and a well-formed target.
std::optional<Refusal> refuseHead(const boost::system::error_code& ec, std::string_view buffered,
                                  const RequestParser& parser);

// What a body read that the parser failed says, as Go words it: "unexpected
// EOF" (the body was cut short) or "malformed chunked encoding"; "payload
// too large" (ErrorKind::kTooLarge) for a chunk declared beyond the body
// limit; nullopt for a failure of the connection itself.
std::optional<Error> malformedBody(const boost::system::error_code& ec);

// One request read from `bytes` the way a connection reads it: the head
// with the header limit and the checks made before any handler runs, then
// the body to its end (chunked bodies decoded), bytes after it ignored.
// Errors: the body of the answer a connection gives a refused head ("400
// Bad Request", "Unsupported transfer encoding", ...; "" when it would
// close without an answer), or the body's "unexpected EOF" / "malformed
// chunked encoding".
struct ParsedRequest {
  std::string method, target, rawPath, rawQuery;
  int version = 11;
  HeaderFields headers;
  bool chunked = false;
  int64_t contentLength = 0;  // as HttpRequest::contentLength() gives it
  std::string body;
};
Result<ParsedRequest> parseRequest(std::string_view bytes);

}  // namespace glyphd
