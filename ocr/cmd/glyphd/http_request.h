// What a handler sees of one HTTP request and fills in as its answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "query.h"
#include "request_context.h"

namespace glyphd {

class HttpRequest {
 public:
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  std::string_view method() const;
  std::string_view target() const;    // as sent: "/ocr?boxes=1"
  std::string_view rawPath() const;   // the path part of the target, still escaped
  std::string path() const;           // the path with escapes decoded
  std::string_view rawQuery() const;  // after "?", without it; empty when none
  std::string query(std::string_view key) const { return parseQuery(rawQuery()).get(key); }
  int version() const;                // 10 or 11

  // First value of the header `name` (any letter case); empty when absent.
  std::string_view header(std::string_view name) const;
  // Every value of the header `name`, one per header line, in the order sent.
  std::vector<std::string_view> headers(std::string_view name) const;
  // The declared body length; -1 when none was declared (chunked), 0 for
  // no body. A declared length beyond the signed 64-bit range (up to
  // 2^64 - 1; more is a malformed request) reads as the largest signed
  // value, which is over any limit.
  int64_t contentLength() const;
  bool chunked() const;
  // The peer's address as "host:port" ("[::1]:port" for IPv6, an IPv4
  // peer of a dual-stack listener as plain IPv4).
  const std::string& remoteAddress() const;

  RequestContext& context();

  // Reads the next body bytes into `buf` (not empty). Await it in the
  // handler's coroutine, on the connection's strand, and only while the
  // handler runs; elsewhere it fails ("http: request body read off the
  // connection's strand"). Gives the number of bytes read, 0 at the end of
  // the body. The first call sends "HTTP/1.1 100 Continue" when the client
  // asked for it. Chunked bodies are decoded. The body is read within what
  // the head left of the request's read time limit, counted from this first
  // call, however fast its bytes come: a read that waits until the limit or
  // ends after it fails. Failures are values, worded as Go words them:
  // "read tcp 127.0.0.1:8091->127.0.0.1:50000: i/o timeout" (the read time
  // limit), "unexpected EOF" (the client stopped sending), "malformed
  // chunked encoding", "read tcp ...: use of closed network connection"
  // (torn down); after one, every later call fails the same way and the
  // connection closes after the answer.
  boost::asio::awaitable<Result<size_t>> readBody(std::span<uint8_t> buf);
  // Bounds a chunked body to `maxBytes`; call it before the first read. A
  // chunk whose declared size passes what is left fails the read that meets
  // its size line with "payload too large" (ErrorKind::kTooLarge), without
  // waiting for its bytes, and so does chunk framing (size lines,
  // extensions, line ends, trailers) of more than `maxBytes` plus 64 KB.
  // After it the connection closes as after any failed read. A declared
  // Content-Length is not checked here.
  void limitBody(int64_t maxBytes);

 private:
  friend class Connection;
  struct Impl;
  explicit HttpRequest(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

class HttpResponse {
 public:
  unsigned status = 200;
  std::string body;
  // Close the connection once this answer is written.
  bool close = false;
  // Runs once, after the answer has been written or has failed to be
  // written (the client gone, the write time limit), on the connection's
  // strand.
  std::move_only_function<void()> afterWrite;

  // Sets the header `name` to `value`, replacing every earlier value of it
  // (names match in any letter case).
  void setHeader(std::string_view name, std::string_view value);
  // First value of `name`; empty when absent.
  std::string_view header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Fills the answer, runs on the connection's strand. The server writes the
// answer after it returns. An exception escaping it closes the connection
// without an answer.
using Handler = std::function<boost::asio::awaitable<void>(HttpRequest&, HttpResponse&)>;

}  // namespace glyphd
