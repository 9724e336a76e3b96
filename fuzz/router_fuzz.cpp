// The router behind a real server on 127.0.0.1, with the service's route
// table: any method and target, sent as a well-formed request on a kept-alive
// connection, must get a sound answer (a handler's, 301 to the clean path,
// 404, 405 with "Allow", or 400 for a target the server refuses).
//
// Input: the method, a blank, the target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz.h"
#include "http_server.h"
#include "router.h"

using namespace glyphd;
using fuzz::check;

namespace {

// A live server with six routes, built once per process; port holds the port the system chose.
struct Service {
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;

  Service() {
    Router router;
    for (const char* pattern : {"GET /", "GET /debug/ocr", "POST /debug/ocr", "POST /debug/boxes", "POST /ocr",
                                "POST /shutdown"}) {
      // Each handler answers with its own pattern, such as "POST /ocr". That text always contains
      // a blank, which the check on a 200 reply relies on.
      router.handle(pattern, [pattern](HttpRequest&, HttpResponse& res) -> asio::awaitable<void> {
        res.body = pattern;
        co_return;
      });
    }
    HttpServerOptions options;
    // Port 0 lets the system pick a free port, which is read back once listen succeeds.
    options.address = "127.0.0.1:0";
    options.ioThreads = 1;
    server = std::make_unique<HttpServer>(options, router);
    check(server->listen().has_value(), "listen");
    port = server->port();
    // serve runs on a detached thread and is never stopped.
    std::thread([s = server.get()] { (void)s->serve(); }).detach();
  }
};

// One kept-alive client connection, opened again when the server closes it.
class Client {
 public:
  struct Reply {
    int status = 0;
    std::string head, body;
  };

  // Sends the whole request, reads the head up to the blank line, then reads Content-Length body
  // bytes unless this is a HEAD request. Bytes past this reply stay in buf_ for the next exchange.
  Reply exchange(uint16_t port, const std::string& request, bool head) {
    if (fd_ < 0) connectTo(port);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
      check(n > 0, "send");
      sent += static_cast<size_t>(n);
    }
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    // The head keeps the last header's CRLF, so header() always finds an end for the value it
    // looks up.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    check(r.head.starts_with("HTTP/1.1 ") && r.head.size() > 12, "status line");
    // The status begins at offset 9, after "HTTP/1.1 "; a size above 12 ensures three digits are
    // there.
    r.status = std::atoi(r.head.c_str() + 9);
    // With no Content-Length, header() returns "", strtoul gives 0, and no body is read.
    size_t length = std::strtoul(header(r.head, "Content-Length").c_str(), nullptr, 10);
    // A HEAD reply states a length but sends no body, so waiting for it would block.
    if (!head) {
      while (buf_.size() < length) fill();
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    // After the server's close, the next exchange reconnects.
    if (header(r.head, "Connection") == "close") disconnect();
    return r;
  }

  // Matches the exact spelling "Name: " after a CRLF, so the status line never matches; an absent
  // header gives "".
  static std::string header(const std::string& head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }

 private:
  void connectTo(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A connect cut short by a signal goes on in the background: wait until the socket is
    // writable, then read its result from SO_ERROR.
    if (rc != 0 && errno == EINTR) {  // the connection goes on: wait for it
      pollfd ready{fd_, POLLOUT, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
    check(rc == 0, "connect");
    // Without Nagle's delay, each small request goes out at once.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void disconnect() {
    // A reset leaves no TIME_WAIT behind: the fuzzer opens many connections.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  // A recv of 0 means the peer closed the connection, which ends the run as a finding.
  void fill() {
    char tmp[4096];
    ssize_t n;
    do n = ::recv(fd_, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    check(n > 0, "the server closed before answering");
    buf_.append(tmp, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
};

// An HTTP token: visible ASCII with none of the separator characters.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Bytes above 0x7f pass; only controls, the blank and DEL are refused.
bool isTarget(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service& service = *new Service;  // never destroyed: it serves to the end
  // Static, so its connection and buffer carry over from one input to the next.
  static Client client;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t space = input.find(' ');
  if (space == std::string_view::npos || input.size() > 4096) return 0;
  std::string_view method = input.substr(0, space), target = input.substr(space + 1);
  // Only what reaches the router: a request line the parser takes.
  if (!isToken(method) || !isTarget(target)) return 0;

  // HTTP/1.1 requires a Host header.
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto reply = client.exchange(service.port, request, method == "HEAD");

  switch (reply.status) {
    case 200:
      if (method != "HEAD") check(reply.body.find(' ') != std::string::npos, "a handler's answer");
      break;
    case 301: {
      std::string location = Client::header(reply.head, "Location");
      check(location.starts_with("/"), "redirect to a rooted path");
      // The query is cut off before checking that the path is clean.
      std::string path = location.substr(0, location.find('?'));
      check(cleanRequestPath(path) == path, "redirect to a clean path");
      break;
    }
    case 404:
      check(reply.body == "404 page not found\n" || method == "HEAD", "404 text");
      break;
    case 405:
      check(!Client::header(reply.head, "Allow").empty(), "405 with Allow");
      break;
    case 400:
      break;  // a target the server refuses
    default:
      check(false, "unexpected status");
  }
  return 0;
}
