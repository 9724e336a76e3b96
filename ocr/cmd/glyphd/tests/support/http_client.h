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
  // This end's port on 127.0.0.1.
  uint16_t localPort() const { return localPort_; }
  // The bytes sent so far.
  size_t sent() const { return sent_; }

 private:
  HttpConnection(int fd, uint16_t localPort) : fd_(fd), localPort_(localPort) {}
  // Reads more bytes into the buffer; false at the end or on time-out.
  Result<bool> fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  uint16_t localPort_ = 0;
  size_t sent_ = 0;
  std::string buf_;
};

// The server's end of the connection from 127.0.0.1:`clientPort` to
// 127.0.0.1:`serverPort`, as the kernel shows it: whether the server still
// holds it open, and how many bytes it has not read yet.
struct ServerEnd {
  bool open = false;
  size_t unread = 0;
};
ServerEnd serverEnd(uint16_t serverPort, uint16_t clientPort);

// Events a test waits for rather than a clock: the server has read the first
// `bytes` bytes sent on `c` (a request's head, say); the server has closed its
// end of `c`. False when `timeout` passes first.
bool serverHasRead(const HttpConnection& c, uint16_t serverPort, size_t bytes,
                   std::chrono::milliseconds timeout = 10s);
bool serverClosed(const HttpConnection& c, uint16_t serverPort, std::chrono::milliseconds timeout = 10s);

// Sends `request` on a fresh connection and reads one answer.
Result<HttpReply> exchange(uint16_t port, std::string_view request, bool head = false,
                           std::chrono::milliseconds timeout = 5s);

// `count` chunks of one byte each ("1\r\nA\r\n"), their size lines led by
// `zeros` zeros: chunk framing that can far outweigh the data.
std::string tinyChunks(size_t count, size_t zeros = 0);

}  // namespace glyphd::testing
