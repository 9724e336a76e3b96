// A small HTTP/1.1 client for tests: a raw socket to 127.0.0.1, bytes sent
// exactly as given, answers read and parsed with time limits. It sends
// nothing on its own, so tests can write malformed requests, pause half-way
// or vanish.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace glyphd::testing {

using namespace std::chrono_literals;

struct HttpReply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of `name` (any letter case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:`port`.
  static Result<HttpConnection> open(uint16_t port);
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  ~HttpConnection();

  Result<void> send(std::string_view bytes);
  // Reads one answer. A 1xx answer is returned on its own. The body is
  // delimited by Content-Length, chunked coding or the close; `head` says
  // there is no body (the answer to a HEAD request).
  Result<HttpReply> read(bool head = false, std::chrono::milliseconds timeout = 5s);
  // Whether the server closes (or resets) the connection within `timeout`,
  // discarding whatever it sends before.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Sends nothing more (the server sees the end of the request stream).
  void shutdownWrite();
  // Closes at once; with `reset`, as a TCP reset.
  void close(bool reset = false);

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // Reads more bytes into the buffer; false at the end or on time-out.
  Result<bool> fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// Sends `request` on a fresh connection and reads one answer.
Result<HttpReply> exchange(uint16_t port, std::string_view request, bool head = false,
                           std::chrono::milliseconds timeout = 5s);

}  // namespace glyphd::testing
