/*
 * Drives raw HTTP/1.1 exchanges against a loopback server for tests: open connects and records the
 * client's own port, send writes bytes verbatim and counts them, and read pulls bytes through fill
 * into one buffer that it parses into an HttpReply. The buffer persists across read calls, so
 * bytes of a following answer that arrived early stay there for the next read. serverEnd reads the
 * kernel's TCP table to find the server's side of a connection by its two ports. serverHasRead and
 * serverClosed poll serverEnd until a condition holds or time runs out.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <charconv>
#include <cstring>
#include <strings.h>

namespace glyphd::testing {

using Clock = std::chrono::steady_clock;

// Names are compared by length first, then ignoring case, so "content-length" matches
// "Content-Length"; when a header repeats, the first one wins.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

// Lets read tell an absent header from one with an empty value, which header() alone cannot do.
bool HttpReply::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0) return true;
  return false;
}

Result<HttpConnection> HttpConnection::open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = std::string("connect: ") + strerror(errno);
    ::close(fd);
    return fail(err);
  }
  // getsockname yields the port the kernel picked for this end; serverEnd needs it to find this
  // connection's row in /proc/net/tcp.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return HttpConnection(fd, ntohs(local.sin_port));
}

// Swapping -1 into the source's fd_ leaves the moved-from object owning nothing, so its
// destructor's close() does nothing.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), localPort_(other.localPort_), sent_(other.sent_), buf_(std::move(other.buf_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    localPort_ = other.localPort_;
    sent_ = other.sent_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

HttpConnection::~HttpConnection() { close(); }

Result<void> HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE
    // signal. A partial send only advances the view. sent_ counts what the kernel accepted, and
    // serverHasRead compares against that count.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("send: ") + strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    sent_ += static_cast<size_t>(n);
  }
  return {};
}

Result<bool> HttpConnection::fill(Clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on every pass, so EINTR retries and all fill calls from one
    // read share a single deadline. Reaching it gives the error "timed out", not false; false
    // means the peer closed in order.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("timed out");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail("timed out");
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("recv: ") + strerror(errno));
    if (n == 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

Result<HttpReply> HttpConnection::read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  // Waits for the blank line that ends the head. end points at its first CR, so the head text
  // excludes it and end + 4 skips it.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    auto more = fill(deadline);
    if (!more) return fail(more.error());
    if (!*more) return fail(buf_.empty() ? "connection closed" : "connection closed inside the header");
  }
  std::string_view head_text(buf_.data(), end);
  HttpReply reply;
  size_t line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  // Example: "HTTP/1.1 200 OK" gives version "HTTP/1.1", status 200 and reason "OK". "HTTP/1.1
  // 204", with no second space, leaves reason empty.
  size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return fail("bad status line");
  reply.version = std::string(status_line.substr(0, sp1));
  std::string_view rest = status_line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  if (std::from_chars(code.data(), code.data() + code.size(), reply.status).ec != std::errc())
    return fail("bad status code");
  if (sp2 != std::string_view::npos) reply.reason = std::string(rest.substr(sp2 + 1));
  // Header lines follow the status line; a head with no CRLF has none. Each line is split at its
  // first colon, and the value is trimmed of spaces and tabs at both ends.
  std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
  while (!fields.empty()) {
    size_t e = fields.find("\r\n");
    std::string_view line = fields.substr(0, e);
    fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("bad header line");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  // Only the head is consumed here; body bytes already received stay at the front of buf_.
  buf_.erase(0, end + 4);

  // These answers carry no body under HTTP, so trying to read one would wait for bytes that never
  // come.
  if (head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;
  std::string te = reply.header("Transfer-Encoding");
  // The whole header value is compared with "chunked", ignoring case.
  if (strcasecmp(te.c_str(), "chunked") == 0) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        auto more = fill(deadline);
        if (!more || !*more) return fail("chunked body cut short");
      }
      size_t size = 0;
      // The size line is hex, and parsing stops at the first non-hex character. Example: "1a\r\n"
      // gives 26, and leading zeros such as those from tinyChunks are accepted. The data is
      // followed by CRLF, hence size + 2.
      std::from_chars(buf_.data(), buf_.data() + e, size, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < size + 2) {
        auto more = fill(deadline);
        if (!more || !*more) return fail("chunked body cut short");
      }
      reply.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return reply;  // no trailers expected from the server
    }
  }
  if (reply.hasHeader("Content-Length")) {
    size_t length = std::stoull(reply.header("Content-Length"));
    while (buf_.size() < length) {
      auto more = fill(deadline);
      if (!more) return fail(more.error());
      if (!*more) return fail("body cut short");
    }
    reply.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return reply;
  }
  for (;;) {  // delimited by the close
    auto more = fill(deadline);
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  // With neither kind of framing, the body is everything received before the server closed.
  reply.body = std::move(buf_);
  buf_.clear();
  return reply;
}

bool HttpConnection::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto more = fill(deadline);
    // Only a recv error counts as a close. A time-out's message starts with "timed out", so a
    // connection still open after the whole timeout returns false. Data received is dropped on
    // each pass, so buf_ does not grow.
    if (!more) return more.error().message.starts_with("recv:");  // a reset counts as closed
    if (!*more) return true;
    buf_.clear();
  }
}

void HttpConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger enabled with a zero time makes close() send a TCP reset instead of the normal closing
    // sequence.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

// The connection closes when conn goes out of scope, after the answer has been read.
Result<HttpReply> exchange(uint16_t port, std::string_view request, bool head, std::chrono::milliseconds timeout) {
  auto conn = HttpConnection::open(port);
  if (!conn) return fail(conn.error());
  if (auto sent = conn->send(request); !sent) return fail(sent.error());
  return conn->read(head, timeout);
}

std::string tinyChunks(size_t count, size_t zeros) {
  std::string out;
  // Example: count 2 and zeros 2 give "001\r\nA\r\n001\r\nA\r\n", eight bytes of text per byte of
  // data.
  for (size_t i = 0; i < count; ++i) out += std::string(zeros, '0') + "1\r\nA\r\n";
  return out;
}

ServerEnd serverEnd(uint16_t serverPort, uint16_t clientPort) {
  // Lines of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", with
  // addresses as hex "0100007F:1F90".
  char local[32], remote[32];
  // %04X writes the port as four upper-case hex digits, the form the table uses.
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || to != remote) continue;
    // Established, or the client has closed and the server not yet.
    const bool open = state == "01" || state == "08";
    const size_t colon = queues.find(':');
    // After the colon comes the receive queue in hex: "00000000:0000001A" gives unread 26. A
    // closed end reports 0.
    return {open, open && colon != std::string::npos ? std::stoul(queues.substr(colon + 1), nullptr, 16) : 0};
  }
  // If no row matches the pair, for example after the server's socket is gone, the result reads as
  // a closed end.
  return {};
}

namespace {

bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& event) {
  // The event is tested before the deadline, so it runs at least once even with a zero timeout.
  // The thread sleeps 5 ms between tests.
  for (auto end = Clock::now() + timeout;; std::this_thread::sleep_for(5ms)) {
    if (event()) return true;
    if (Clock::now() >= end) return false;
  }
}

}  // namespace

bool serverHasRead(const HttpConnection& c, uint16_t serverPort, size_t bytes, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] {
    ServerEnd end = serverEnd(serverPort, c.localPort());
    // The server has read the first `bytes` bytes once at most sent - bytes remain queued.
    // Example: with sent 100 and bytes 60, this needs unread ≤ 40.
    return end.open && end.unread + bytes <= c.sent();
  });
}

bool serverClosed(const HttpConnection& c, uint16_t serverPort, std::chrono::milliseconds timeout) {
  return waitFor(timeout, [&] { return !serverEnd(serverPort, c.localPort()).open; });
}

}  // namespace glyphd::testing
