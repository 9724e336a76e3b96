#include "connection.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "address.h"

namespace glyphd {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends,
// so that the close does not reset the connection before the client has
// read the answer.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// The most a connection buffers: a request head at the header limit and a
// read more. A chunk-size line or a trailer section that does not fit is a
// malformed body, not a reason to buffer on until the read limit.
constexpr size_t kBufferLimit = kHeaderLimit + (64 << 10);
// The framing of a limited chunked body (size lines, extensions, line ends,
// trailers) may take as many bytes as the limit, and this many more: any
// body whose chunks carry at least as many bytes as their size lines and
// line ends fits, as does a small body with a short trailer section.
constexpr int64_t kFramingAllowance = 64 << 10;

// How long before the write time limit passes the answer falls due: a
// quarter of the limit, at most a second. Time enough to write a short
// answer on a loaded machine (a post to the strand and one small write),
// while a request still waits most of its limit for a slot.
std::chrono::nanoseconds answerMargin(std::chrono::nanoseconds writeLimit) {
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), writeLimit / 4);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", whatever the process's locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                   kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

// Runs an answer's afterWrite once: when asked, else when the request's
// scope ends (the answer was never written).
struct AfterWrite {
  HttpResponse& res;
  void run() {
    if (auto fn = std::exchange(res.afterWrite, nullptr)) fn();
  }
  ~AfterWrite() { run(); }
};

}  // namespace

Connection::Connection(ConnectionOwner& owner, tcp::socket socket)
    : owner_(owner),
      socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      buffer_(kBufferLimit),
      readLimit_(ex_),
      writeLimit_(ex_),
      answerDue_(ex_) {
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(remote);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  // Not `co_await a() && co_await b()`: g++ 12 runs the second co_await
  // even when the first gives false, which served a request after the
  // idle wait had timed out (an idle connection lived twice the limit).
  for (;;) {
    if (!co_await waitForRequest()) break;
    if (!co_await serveOne()) break;
  }
  closeSocket();
  owner_.remove(*this);
}

// The idle wait before a request: false when the connection is to close.
// Once a graceful stop has begun no request is read any more, not even one
// the client sent behind the last answer (pipelined) or one that came
// before the stop closed this idle connection.
asio::awaitable<bool> Connection::waitForRequest() {
  if (buffer_.size() == 0 && open_ && !owner_.isStopping()) {
    idle_ = true;
    owner_.setIdle(*this, true);
    readLimit_.expiresAfter(owner_.serverOptions().readTimeout, cancelReads());
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
    readLimit_.clear();
    owner_.setIdle(*this, false);
    idle_ = false;
    if (ec) co_return false;
  }
  if (!open_) co_return false;
  if (owner_.isStopping()) {
    co_await closeGracefully(hasUnreadBytes());
    co_return false;
  }
  co_return true;
}

// Reads one request, runs the handler, writes the answer: true when the
// connection stays open for another request.
asio::awaitable<bool> Connection::serveOne() {
  readEnd_ = Deadline::after(owner_.serverOptions().readTimeout);
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  readLimit_.expiresAt(readEnd_, cancelReads());
  auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, kAsTuple);
  readLimit_.clear();
  std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (auto refusal = refuseHead(ec, buffered, *parser_)) {
    if (!refusal->status.empty()) co_await answerAndClose(*refusal);
    co_return false;
  }

  HttpRequest::Impl impl;
  takeRequest(impl);
  const auto writeTimeout = owner_.serverOptions().writeTimeout;
  writeLimit_.expiresAfter(writeTimeout, closeConnection());
  if (writeTimeout.count() > 0) answerDue_.expiresAfter(writeTimeout - answerMargin(writeTimeout), makeAnswerDue());
  if (graceEnded_) ctx_->makeDue();
  startWatch();

  HttpRequest req(&impl);
  HttpResponse res;
  AfterWrite afterWrite{res};
  bool handled = true;
  try {
    co_await owner_.requestHandler()(req, res);
  } catch (...) {
    handled = false;
  }
  stopWatch();
  answerDue_.clear();
  requestActive_ = false;
  ctx_->finish();
  if (!handled || !open_) {
    writeLimit_.clear();
    co_return false;
  }

  bool bodyRead = parser_->is_done() && !bodyError_;
  bool keepAlive = parser_->keep_alive() && !res.close && bodyRead && !owner_.isStopping();
  co_await writeAnswer(res, impl.version, impl.method == "HEAD", keepAlive);
  afterWrite.run();
  writeLimit_.clear();
  if (!open_) co_return false;
  if (!keepAlive) {
    co_await closeGracefully(!bodyRead || hasUnreadBytes());
    co_return false;
  }
  co_return true;
}

// Fills `impl` with the request whose head the parser has read, as the
// handler sees it; from here on its body may be read.
void Connection::takeRequest(HttpRequest::Impl& impl) {
  auto& msg = *parser_;
  impl.conn = shared_from_this();
  impl.method = std::move(msg.method);
  impl.target = std::move(msg.target);
  splitTarget(impl.target, impl.rawPath, impl.rawQuery);  // checked by refuseHead
  impl.version = msg.version;
  impl.headers = std::move(msg.fields);  // trailers, if any, land in the emptied vector
  impl.chunked = msg.chunked();
  impl.contentLength = declaredLength(msg);
  impl.remote = remote_;
  ctx_ = RequestContext::State::create(ex_);
  impl.context.reset(new RequestContext(ctx_));

  expectContinue_ = impl.version >= 11 && impl.contentLength != 0 &&
                    beast::iequals(fieldValue(impl.headers, "Expect"), "100-continue");
  continueSent_ = false;
  bodyError_.reset();
  framing_ = 0;
  framingLimit_ = std::numeric_limits<int64_t>::max();
  bodyReadTime_.reset();
  if (readEnd_ != Deadline::kNever) bodyReadTime_ = readEnd_ - Deadline::Clock::now();
  // Each put parses all that is buffered, not one chunk: set after the head,
  // so that no chunk is parsed before the handler has limited the body.
  parser_->eager(true);
  requestActive_ = true;
}

asio::awaitable<Result<size_t>> Connection::readBody(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto current = co_await asio::this_coro::executor;
  if (current != ex_) co_return fail("http: request body read off the connection's strand");
  if (!requestActive_ || !open_) co_return fail(readError(asio::error::operation_aborted));
  if (bodyError_) co_return fail(*bodyError_);
  if (parser_->is_done() || buf.empty()) co_return size_t{0};
  stopWatch();
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAsTuple);
    if (ec) co_return failBody(ec);
  }
  if (bodyReadTime_) {
    // A head read just as its limit passed leaves no time: due at once.
    readEnd_ = Deadline::after(std::max<Deadline::Clock::duration>(*bodyReadTime_, std::chrono::nanoseconds(1)));
    bodyReadTime_.reset();
  }
  const size_t got = co_await fillBody(buf);
  if (bodyError_) co_return fail(*bodyError_);
  if (parser_->is_done()) startWatch();
  co_return got;
}

// Parses what is buffered into `buf`, reading from the socket only while
// nothing was parsed: one call decodes every chunk that has arrived, with
// no read, timer or post per chunk. A client that never stops sending never
// leaves a read waiting for the read limit to cancel, so the clock is asked
// after every read.
asio::awaitable<size_t> Connection::fillBody(std::span<uint8_t> buf) {
  parser_->out = buf;
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const size_t room = parser_->out.size();
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      const size_t taken = room - parser_->out.size();
      framing_ += static_cast<int64_t>(used - taken);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (!ec && framing_ > framingLimit_) ec = http::error::body_limit;
      if (ec) {
        failBody(ec);
        break;
      }
      if (parser_->out.size() < buf.size() || parser_->is_done()) break;
    }
    const size_t want = beast::read_size(buffer_, 64 << 10);
    if (want == 0) {  // a size line or trailer section beyond the buffer
      failBody(http::error::buffer_overflow);
      break;
    }
    readLimit_.expiresAt(readEnd_, cancelReads());
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), kAsTuple);
    readLimit_.clear();
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      parser_->put_eof(ec);  // "unexpected EOF" unless the body has ended
      if (!ec) break;
    }
    if (!ec && Deadline::Clock::now() >= readEnd_) ec = asio::error::timed_out;
    if (ec) {
      failBody(ec);
      break;
    }
  }
  const size_t got = buf.size() - parser_->out.size();
  parser_->out = {};
  co_return got;
}

void Connection::limitBody(int64_t maxBytes) {
  if (!requestActive_) return;
  maxBytes = std::max<int64_t>(maxBytes, 0);
  parser_->body_limit(static_cast<uint64_t>(maxBytes));
  framingLimit_ = maxBytes > std::numeric_limits<int64_t>::max() - kFramingAllowance
                      ? std::numeric_limits<int64_t>::max()
                      : maxBytes + kFramingAllowance;
}

asio::awaitable<void> Connection::writeAnswer(HttpResponse& res, int version, bool head, bool keepAlive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(res.status);
  if (out.result() == http::status::unknown) out.reason("status code " + std::to_string(res.status));
  for (const auto& [k, v] : res.headers()) out.insert(k, v);
  if (out.find(http::field::date) == out.end()) out.set(http::field::date, httpDate());
  out.keep_alive(keepAlive);
  out.content_length(res.body.size());
  if (!head) out.body() = std::move(res.body);
  auto [ec, n] = co_await http::async_write(socket_, out, kAsTuple);
  if (ec) closeSocket();
}

asio::awaitable<void> Connection::answerAndClose(const Refusal& refusal) {
  std::string text = refusal.answer();
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), kAsTuple);
  co_await closeGracefully(!ec);
}

// Closes after the answer; with `linger`, first reads what the client
// still sends, for a short while, so that unread request bytes do not
// make the close a reset that destroys the answer in flight.
asio::awaitable<void> Connection::closeGracefully(bool linger) {
  if (linger && open_) {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    readLimit_.expiresAfter(kLinger, cancelReads());
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAsTuple);
      // A client that never stops sending never leaves a read pending for
      // the limit to cancel: the clock is asked after every read.
      if (rec || readLimit_.expired()) break;
    }
    readLimit_.clear();
  }
  closeSocket();
}

// Whether bytes the client sent behind the request's head and body wait
// unread (a pipelined request), in the buffer or in the socket.
bool Connection::hasUnreadBytes() {
  error_code ec;
  return buffer_.size() > 0 || (open_ && socket_.available(ec) > 0);
}

void Connection::closeSocket() {
  if (!open_) return;
  open_ = false;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (ctx_) ctx_->end();
}

// The read limit fails the pending read (readError tells it timed out); the
// write limit closes the connection: the answer is lost, the context ends.
std::move_only_function<void()> Connection::cancelReads() {
  return [self = shared_from_this()] {
    error_code ignored;
    self->socket_.cancel(ignored);
  };
}

std::move_only_function<void()> Connection::closeConnection() {
  return [self = shared_from_this()] { self->closeSocket(); };
}

std::move_only_function<void()> Connection::makeAnswerDue() {
  return [self = shared_from_this()] {
    if (self->requestActive_) self->ctx_->makeDue();
  };
}

void Connection::graceEnded() {
  graceEnded_ = true;
  if (requestActive_) ctx_->makeDue();
}

// ---- Watching for the peer's close while the handler runs

void Connection::startWatch() {
  if (watch_ || !open_) return;
  watch_ = std::make_shared<asio::cancellation_signal>();
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_cancellation_slot(watch_->slot(), [self = shared_from_this(), watch = watch_](error_code ec) {
                       if (watch != self->watch_) return;  // stopped, if only after it completed
                       self->watch_.reset();
                       self->onReadable(ec);
                     }));
}

void Connection::stopWatch() {
  if (auto watch = std::exchange(watch_, nullptr)) watch->emit(asio::cancellation_type::all);
}

void Connection::onReadable(error_code ec) {
  if (!open_) return;
  if (ec) {
    if (ec != asio::error::operation_aborted) ctx_->end();
    return;
  }
  char c;
  ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ctx_->end();  // the peer closed or reset the connection
  } else if (n < 0) {
    startWatch();
  }
  // Bytes wait unread: the close cannot be seen before they are read.
}

// ---- Body read failures, as Go words them

Error Connection::readError(error_code ec) const {
  std::string where = "read tcp " + local_ + "->" + remote_ + ": ";
  if (readLimit_.expired() || ec == asio::error::timed_out) return Error{where + "i/o timeout"};
  if (ec == asio::error::operation_aborted || !open_) return Error{where + "use of closed network connection"};
  if (auto e = malformedBody(ec)) return *e;
  return Error{where + errorText(ec)};
}

std::unexpected<Error> Connection::failBody(error_code ec) {
  bodyError_ = readError(ec);
  return fail(*bodyError_);
}

}  // namespace glyphd
