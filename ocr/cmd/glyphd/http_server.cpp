#include "http_server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace glyphd {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

class Connection;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
// How long a closing connection keeps reading what the client still sends,
// so that the close does not reset the connection before the client has
// read the answer.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kNoDeadline = Clock::time_point::max();
// When descriptors run out, how many of the connections that have waited
// longest for a request are closed to make room, and the longest pause
// before accepting again (a connection that closes ends the pause early).
constexpr size_t kIdleClosedPerShortage = 16;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

thread_local bool tIoThread = false;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An address as Go writes it: "1.2.3.4:80", "[::1]:80", ":80" for "any".
std::string addressText(const asio::ip::address& ip, uint16_t port, bool anyHost) {
  std::string port_text = std::to_string(port);
  if (anyHost) return ":" + port_text;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + port_text;
    return "[" + v6.to_string() + "]:" + port_text;
  }
  return ip.to_string() + ":" + port_text;
}

std::string endpointText(const tcp::endpoint& ep) {
  return addressText(ep.address(), ep.port(), false);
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

// Splits a request target into its escaped path and raw query: origin form
// ("/p?q") or absolute form ("http://host/p?q"). False when malformed.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!before.empty() && before[0] == '/') {
    path = before;
  } else {
    size_t scheme = before.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    size_t slash = before.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : before.substr(slash);
  }
  return percentDecode(path, false).has_value();
}

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// What a body read that the parser failed says, as Go words it; nullopt for
// a failure of the connection itself.
std::optional<Error> malformedBody(const error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof || ec == http::error::end_of_stream)
    return Error{"unexpected EOF"};
  if (isHttpError(ec)) return Error{"malformed chunked encoding"};
  return std::nullopt;
}

bool isOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

bool isTemporaryAcceptError(const error_code& ec) {
  return isOutOfDescriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted;
}

// The answer to a request that cannot be read (its body is the status text
// unless given); the connection closes after it.
std::string errorAnswer(std::string_view status, std::string_view body) {
  std::string s = "HTTP/1.1 ";
  s += status;
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  s += body.empty() ? status : body;
  return s;
}

// Parses one request, keeping its fields in plain strings (Beast's own
// field container refuses values over 64 KB, far below the header limit)
// and handing body bytes straight into the caller's buffer.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  // A transfer coding other than a lone "chunked": the body's length is
  // unknown, so the request cannot be read.
  bool unsupportedCoding = false;
  // Where the body goes; on_body moves it forward.
  std::span<uint8_t> out;

  std::string_view field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (beast::iequals(k, name)) return v;
    return {};
  }
  size_t fieldCount(std::string_view name) const {
    return std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return beast::iequals(f.first, name); });
  }

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method = std::string(m);
    target = std::string(t);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (f == http::field::transfer_encoding && (sawCoding_ || !beast::iequals(value, "chunked"))) {
      unsupportedCoding = true;
      ec = http::error::bad_transfer_encoding;
      return;
    }
    sawCoding_ = sawCoding_ || f == http::field::transfer_encoding;
    fields.emplace_back(name, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(beast::string_view body, error_code& ec) {
    size_t n = std::min(body.size(), out.size());
    std::memcpy(out.data(), body.data(), n);
    out = out.subspan(n);
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  bool sawCoding_ = false;
};

// Whether the request line in `buffered` ends in a well-formed HTTP version
// (one the parser refused as unsupported rather than malformed).
bool hasHttpVersion(std::string_view buffered) {
  std::string_view line = buffered.substr(0, buffered.find("\r\n"));
  if (line.size() < 8) return false;
  std::string_view v = line.substr(line.size() - 8);
  return v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

// Why a request head is refused before any handler runs: the answer's
// status line and body (the status when empty); an empty status means close
// without an answer.
struct Refusal {
  std::string_view status, body;
};

// Runs an answer's afterWrite once: when asked, else when the request's
// scope ends (the answer was never written).
struct AfterWrite {
  HttpResponse& res;
  void run() {
    if (auto fn = std::exchange(res.afterWrite, nullptr)) fn();
  }
  ~AfterWrite() { run(); }
};

// Whether `host` can be a Host value: a host name, IPv4 or bracketed IPv6
// address with an optional port, in the characters of a URI's authority
// without user information (empty is allowed: a target without authority).
bool validHost(std::string_view host) {
  static constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=%:[]";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kPunctuation.find(c) != std::string_view::npos;
  });
}

// The declared body length: -1 for a chunked body, 0 when none is declared.
// The parser takes lengths up to 2^64 - 1; one beyond the signed 64-bit
// range reads as its largest value, which is over any limit.
int64_t declaredLength(const RequestParser& msg) {
  if (msg.chunked()) return -1;
  auto len = msg.content_length();
  if (!len) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(*len, std::numeric_limits<int64_t>::max()));
}

// Nullopt when the request head that `msg` read from `buffered` is served.
std::optional<Refusal> refuseHead(const error_code& ec, std::string_view buffered, const RequestParser& msg) {
  if (ec == http::error::header_limit) return Refusal{"431 Request Header Fields Too Large", {}};
  if (ec && msg.unsupportedCoding) return Refusal{"501 Not Implemented", "Unsupported transfer encoding"};
  if (ec == http::error::bad_version && hasHttpVersion(buffered)) return Refusal{"505 HTTP Version Not Supported", {}};
  if (isHttpError(ec) && ec != http::error::end_of_stream) return Refusal{"400 Bad Request", {}};
  if (ec) return Refusal{};
  size_t hosts = msg.fieldCount("Host");
  if (msg.version >= 11 && hosts == 0) return Refusal{"400 Bad Request: missing required Host header", {}};
  if (hosts > 1) return Refusal{"400 Bad Request: too many Host headers", {}};
  if (!validHost(msg.field("Host"))) return Refusal{"400 Bad Request: malformed Host header", {}};
  std::string_view path, query;
  if (!splitTarget(msg.target, path, query)) return Refusal{"400 Bad Request", {}};
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- context

struct RequestContext::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  void end() {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      fn = std::move(callback);
    }
    if (fn) postCallback(std::move(fn));
  }

  // The handler has returned: no callback runs from now on.
  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    callback = nullptr;
  }

  void postCallback(std::move_only_function<void()> fn);

  asio::any_io_executor ex;
  std::mutex mu;
  std::atomic<bool> ended{false};
  bool finished = false;
  std::move_only_function<void()> callback;
  std::weak_ptr<State> self;
};

void RequestContext::State::postCallback(std::move_only_function<void()> fn) {
  asio::post(ex, [state = self.lock(), fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(state->mu);
      if (state->finished) return;
    }
    fn();
  });
}

bool RequestContext::done() const { return state_->ended.load(); }

void RequestContext::onDone(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    if (!state_->ended) {
      state_->callback = std::move(fn);
      return;
    }
  }
  if (fn) state_->postCallback(std::move(fn));
}

asio::any_io_executor RequestContext::executor() const { return state_->ex; }

// ---------------------------------------------------------------- answer

void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [&](const auto& h) { return beast::iequals(h.first, name); });
  headers_.emplace_back(name, value);
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (beast::iequals(k, name)) return v;
  return {};
}

// ---------------------------------------------------------------- workers

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable work, idle;
  std::deque<std::move_only_function<void()>> jobs;
  size_t threads = 0;   // threads started
  size_t waiting = 0;   // threads waiting for a job
  size_t inFlight = 0;  // jobs queued or running

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++waiting;
      work.wait(lock, [&] { return !jobs.empty(); });
      --waiting;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (--inFlight == 0) idle.notify_all();
    }
  }
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: its threads may outlive static destruction.
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool();
    p->impl_ = new Impl();
    return p;
  }();
  return *pool;
}

void WorkerPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(std::move(job));
    ++impl_->inFlight;
    if (impl_->jobs.size() <= impl_->waiting) {
      impl_->work.notify_one();
      return;
    }
    try {
      std::thread([impl = impl_] { impl->loop(); }).detach();
      ++impl_->threads;
      return;
    } catch (const std::exception&) {
      // Out of threads: a busy thread takes the job once it is free.
      if (impl_->threads > 0) return;
      job = std::move(impl_->jobs.back());
      impl_->jobs.pop_back();
    }
  }
  job();  // no thread at all, and none to be had: here, rather than never
  job = nullptr;
  std::lock_guard lock(impl_->mu);
  if (--impl_->inFlight == 0) impl_->idle.notify_all();
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->inFlight == 0; });
}

// ---------------------------------------------------------------- server

struct HttpServer::Impl {
  Impl(HttpServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  asio::io_context ioc;  // first: destroyed last
  HttpServerOptions options;
  Handler handler;
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer graceTimer{acceptStrand};
  // The accept loop's pause after a failed accept; set while it waits.
  asio::steady_timer acceptPause{acceptStrand};
  std::atomic<bool> acceptPaused{false};
  std::string listenAddress;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> conns;
  // The connections waiting for a request, the longest waiting first.
  std::list<Connection*> idleConns;
  bool finished = false;
  std::optional<Error> failure;

  asio::awaitable<void> acceptLoop();
  void closeLongestIdle(size_t n);
  void startStop();
  void remove(Connection* conn);
  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    changed.notify_all();
  }
};

struct HttpRequest::Impl {
  std::shared_ptr<Connection> conn;
  std::string method, target;
  std::string_view rawPath, rawQuery;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t contentLength = -1;
  bool chunked = false;
  std::string remote;
  std::unique_ptr<RequestContext> context;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl* server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        readTimer_(ex_),
        writeTimer_(ex_) {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(remote);
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = endpointText(local);
  }

  const asio::any_io_executor& executor() const { return ex_; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // Not `co_await a() && co_await b()`: g++ 12 runs the second co_await
    // even when the first gives false, which served a request after the
    // idle wait had timed out (an idle connection lived twice the limit).
    for (;;) {
      if (!co_await waitForRequest()) break;
      if (!co_await serveOne()) break;
    }
    closeSocket();
    server_->remove(this);
  }

  // On the strand, when a graceful stop begins or descriptors run out.
  void closeIfIdle() {
    if (idle_) closeSocket();
  }
  // On the strand, when the server goes away.
  void abort() { closeSocket(); }

  // The body read behind HttpRequest::readBody, on the strand.
  asio::awaitable<Result<size_t>> readBodySome(std::span<uint8_t> buf) {
    auto self = shared_from_this();
    if (!requestActive_ || !open_) co_return fail(readError(asio::error::operation_aborted));
    if (bodyError_) co_return fail(*bodyError_);
    if (parser_->is_done() || buf.empty()) co_return size_t{0};
    stopWatch();
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), asTuple);
      if (ec) co_return failBody(ec);
    }
    size_t got = 0;
    while (got == 0 && !parser_->is_done()) {
      parser_->out = buf;
      armRead();
      auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, asTuple);
      disarmRead();
      got = buf.size() - parser_->out.size();
      parser_->out = {};
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return failBody(ec);
    }
    if (parser_->is_done()) startWatch();
    co_return got;
  }

 private:
  // The idle wait before a request: false when the connection is to close.
  asio::awaitable<bool> waitForRequest() {
    if (buffer_.size() > 0) co_return true;
    if (server_->stopping || !open_) co_return false;
    idle_ = true;
    listIdle(true);
    setReadDeadline();
    armRead();
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asTuple);
    disarmRead();
    listIdle(false);
    idle_ = false;
    co_return !ec && open_;
  }

  // Keeps the server's list of idle connections in the order they became
  // idle.
  void listIdle(bool idle) {
    std::lock_guard lock(server_->mu);
    if (idle && !idleEntry_) {
      idleEntry_ = server_->idleConns.insert(server_->idleConns.end(), this);
    } else if (!idle && idleEntry_) {
      server_->idleConns.erase(*idleEntry_);
      idleEntry_.reset();
    }
  }

  // Reads one request, runs the handler, writes the answer: true when the
  // connection stays open for another request.
  asio::awaitable<bool> serveOne() {
    setReadDeadline();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    armRead();
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, asTuple);
    disarmRead();
    std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (auto refusal = refuseHead(ec, buffered, *parser_)) {
      if (!refusal->status.empty()) co_await answerAndClose(refusal->status, refusal->body);
      co_return false;
    }
    auto& msg = *parser_;

    HttpRequest::Impl impl;
    impl.conn = shared_from_this();
    impl.method = std::move(msg.method);
    impl.target = std::move(msg.target);
    splitTarget(impl.target, impl.rawPath, impl.rawQuery);  // checked by refuseHead
    impl.version = msg.version;
    expectContinue_ = msg.version >= 11 && beast::iequals(msg.field("Expect"), "100-continue");
    impl.headers = std::move(msg.fields);  // trailers, if any, land in the emptied vector
    impl.chunked = msg.chunked();
    impl.contentLength = declaredLength(msg);
    impl.remote = remote_;
    ctx_ = std::make_shared<RequestContext::State>(ex_);
    ctx_->self = ctx_;
    impl.context.reset(new RequestContext(ctx_));

    expectContinue_ = expectContinue_ && impl.contentLength != 0;
    continueSent_ = false;
    bodyError_.reset();
    requestActive_ = true;
    armWrite();
    startWatch();

    HttpRequest req(&impl);
    HttpResponse res;
    AfterWrite afterWrite{res};
    bool handled = true;
    try {
      co_await server_->handler(req, res);
    } catch (...) {
      handled = false;
    }
    stopWatch();
    requestActive_ = false;
    ctx_->finish();
    if (!handled || !open_) {
      disarmWrite();
      co_return false;
    }

    bool bodyRead = parser_->is_done() && !bodyError_;
    bool keepAlive = msg.keep_alive() && !res.close && bodyRead && !server_->stopping;
    co_await writeAnswer(res, impl.version, impl.method == "HEAD", keepAlive);
    afterWrite.run();
    disarmWrite();
    if (!open_) co_return false;
    if (!keepAlive) {
      co_await closeGracefully(!bodyRead);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> writeAnswer(HttpResponse& res, int version, bool head, bool keepAlive) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(res.status);
    if (out.result() == http::status::unknown) out.reason("status code " + std::to_string(res.status));
    for (const auto& [k, v] : res.headers()) out.insert(k, v);
    if (out.find(http::field::date) == out.end()) out.set(http::field::date, httpDate());
    out.keep_alive(keepAlive);
    out.content_length(res.body.size());
    if (!head) out.body() = std::move(res.body);
    auto [ec, n] = co_await http::async_write(socket_, out, asTuple);
    if (ec) closeSocket();
  }

  asio::awaitable<void> answerAndClose(std::string_view status, std::string_view body = {}) {
    std::string text = errorAnswer(status, body);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), asTuple);
    co_await closeGracefully(!ec);
  }

  // Closes after the answer; with `linger`, first reads what the client
  // still sends, for a short while, so that unread request bytes do not
  // make the close a reset that destroys the answer in flight.
  asio::awaitable<void> closeGracefully(bool linger) {
    if (linger && open_) {
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      readDeadline_ = Clock::now() + kLinger;
      armRead();
      char scratch[4096];
      for (;;) {
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), asTuple);
        if (rec) break;
      }
      disarmRead();
    }
    closeSocket();
  }

  void closeSocket() {
    if (!open_) return;
    open_ = false;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (ctx_) ctx_->end();
  }

  // ---- the read and write time limits

  void setReadDeadline() {
    auto limit = server_->options.readTimeout;
    readDeadline_ = limit.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(limit) : kNoDeadline;
  }

  // Arms the timer that cancels the read about to start at the deadline.
  void armRead() {
    timedOut_ = false;
    uint64_t gen = ++readGen_;
    if (readDeadline_ == kNoDeadline) return;
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->readGen_) return;
      self->timedOut_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void disarmRead() {
    ++readGen_;
    readTimer_.cancel();
  }

  void armWrite() {
    auto limit = server_->options.writeTimeout;
    uint64_t gen = ++writeGen_;
    if (limit.count() <= 0) return;
    writeTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(limit));
    writeTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->writeGen_) self->closeSocket();
    });
  }

  void disarmWrite() {
    ++writeGen_;
    writeTimer_.cancel();
  }

  // ---- watching for the peer's close while the handler runs

  void startWatch() {
    if (watching_ || !open_) return;
    watching_ = true;
    uint64_t gen = ++watchGen_;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(watchCancel_.slot(), [self = shared_from_this(), gen](error_code ec) {
                         if (gen == self->watchGen_) self->onReadable(ec);
                       }));
  }

  void stopWatch() {
    if (!watching_) return;
    watching_ = false;
    ++watchGen_;
    watchCancel_.emit(asio::cancellation_type::all);
  }

  void onReadable(error_code ec) {
    watching_ = false;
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

  // ---- body read failures, as Go words them

  Error readError(error_code ec) {
    std::string where = "read tcp " + local_ + "->" + remote_ + ": ";
    if (timedOut_) return Error{where + "i/o timeout"};
    if (ec == asio::error::operation_aborted || !open_) return Error{where + "use of closed network connection"};
    if (auto e = malformedBody(ec)) return *e;
    return Error{where + lowerFirst(ec.message())};
  }

  std::unexpected<Error> failBody(error_code ec) {
    bodyError_ = readError(ec);
    return fail(*bodyError_);
  }

  HttpServer::Impl* server_;
  tcp::socket socket_;
  asio::any_io_executor ex_;
  asio::steady_timer readTimer_, writeTimer_;
  std::string remote_, local_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<RequestContext::State> ctx_;

  bool open_ = true;
  bool idle_ = false;
  // Its place in the server's idle list, guarded by the server's mutex.
  std::optional<std::list<Connection*>::iterator> idleEntry_;
  bool requestActive_ = false;
  bool expectContinue_ = false, continueSent_ = false;
  std::optional<Error> bodyError_;

  Clock::time_point readDeadline_ = kNoDeadline;
  uint64_t readGen_ = 0, writeGen_ = 0, watchGen_ = 0;
  bool timedOut_ = false;

  bool watching_ = false;
  asio::cancellation_signal watchCancel_;
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = kFirstAcceptPause;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), asTuple);
    if (stopping) {
      error_code ignored;
      socket.close(ignored);
      co_return;
    }
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        // Out of descriptors or memory for now. Connections that only wait
        // for a request make room first; then the loop waits, without
        // spinning, until a connection has closed or the pause has passed.
        if (isOutOfDescriptors(ec)) closeLongestIdle(kIdleClosedPerShortage);
        acceptPaused = true;
        acceptPause.expires_after(backoff);
        co_await acceptPause.async_wait(asTuple);
        acceptPaused = false;
        backoff = std::min(backoff * 2, kLongestAcceptPause);
        continue;
      }
      std::lock_guard lock(mu);
      failure = Error{"accept tcp " + listenAddress + ": " + lowerFirst(ec.message())};
      changed.notify_all();
      co_return;
    }
    backoff = kFirstAcceptPause;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(this, std::move(socket));
    {
      std::lock_guard lock(mu);
      conns.insert(conn);
    }
    asio::co_spawn(conn->executor(), conn->run(), asio::detached);
  }
}

void HttpServer::Impl::closeLongestIdle(size_t n) {
  std::vector<std::shared_ptr<Connection>> longest;
  {
    std::lock_guard lock(mu);
    for (auto it = idleConns.begin(); it != idleConns.end() && longest.size() < n; ++it)
      longest.push_back((*it)->shared_from_this());
  }
  for (auto& c : longest) asio::post(c->executor(), [c] { c->closeIfIdle(); });
}

void HttpServer::Impl::startStop() {
  if (stopping.exchange(true)) return;
  asio::post(acceptStrand, [this] {
    error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mu);
      all.assign(conns.begin(), conns.end());
      if (conns.empty()) {
        finished = true;
        changed.notify_all();
      }
    }
    for (auto& c : all) asio::post(c->executor(), [c] { c->closeIfIdle(); });
    graceTimer.expires_after(std::chrono::duration_cast<Clock::duration>(options.shutdownGrace));
    graceTimer.async_wait([this](error_code ec) {
      if (!ec) finish();
    });
  });
}

void HttpServer::Impl::remove(Connection* conn) {
  {
    std::lock_guard lock(mu);
    std::erase_if(conns, [&](const auto& c) { return c.get() == conn; });
    if (conns.empty()) {
      if (stopping) finished = true;
      changed.notify_all();
    }
  }
  // A descriptor is free: an accept loop that ran out of them goes on.
  if (acceptPaused) asio::post(acceptStrand, [this] { acceptPause.cancel(); });
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() {
  impl_->startStop();
  if (!impl_->threads.empty()) {
    {
      std::lock_guard lock(impl_->mu);
      for (auto& c : impl_->conns) asio::post(c->executor(), [c] { c->abort(); });
    }
    {
      std::unique_lock lock(impl_->mu);
      impl_->changed.wait(lock, [&] { return impl_->conns.empty(); });
    }
    // Jobs hand their results back through this server's io_context.
    WorkerPool::shared().waitIdle();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
  }
}

Result<void> HttpServer::listen() {
  const std::string& addr = impl_->options.address;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return fail("listen tcp: address " + addr + ": invalid port");

  bool anyHost = host.empty();
  std::vector<tcp::endpoint> candidates;
  if (anyHost) {
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(ip, port)};
    } else {
      asio::ip::tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty()) return fail("listen tcp: lookup " + host + ": no such host");
      for (const auto& r : results)  // IPv4 first, as Go prefers
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
  }

  Error last;
  for (const auto& ep : candidates) {
    std::string shown = addressText(ep.address(), ep.port(), anyHost);
    auto& acceptor = impl_->acceptor;
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // Without IPv6 the "any" address falls back to IPv4.
      last = Error{"listen tcp " + shown + ": socket: " + lowerFirst(ec.message())};
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && anyHost) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = Error{"listen tcp " + shown + ": bind: " + lowerFirst(ec.message())};
      acceptor.close(ec);
      return fail(last);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error{"listen tcp " + shown + ": listen: " + lowerFirst(ec.message())};
      acceptor.close(ec);
      return fail(last);
    }
    impl_->listenAddress = addressText(ep.address(), acceptor.local_endpoint().port(), anyHost);
    return {};
  }
  return fail(last);
}

uint16_t HttpServer::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<void> HttpServer::serve() {
  auto& s = *impl_;
  if (!s.acceptor.is_open() && !s.stopping) return fail("http: server not listening");
  if (!s.threads.empty()) return fail("http: server already serving");
  asio::co_spawn(s.acceptStrand, s.acceptLoop(), asio::detached);
  int n = std::max(1, s.options.ioThreads);
  for (int i = 0; i < n; ++i) {
    s.threads.emplace_back([&s] {
      tIoThread = true;
      auto guard = asio::make_work_guard(s.ioc);
      s.ioc.run();
    });
  }
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.finished || s.failure; });
  if (s.failure && !s.finished) return fail(*s.failure);
  return {};
}

void HttpServer::shutdown() { impl_->startStop(); }

// ---------------------------------------------------------------- request

std::string_view HttpRequest::method() const { return impl_->method; }
std::string_view HttpRequest::target() const { return impl_->target; }
std::string_view HttpRequest::rawPath() const { return impl_->rawPath; }
std::string HttpRequest::path() const { return percentDecode(impl_->rawPath, false).value_or(""); }
std::string_view HttpRequest::rawQuery() const { return impl_->rawQuery; }
int HttpRequest::version() const { return impl_->version; }
int64_t HttpRequest::contentLength() const { return impl_->contentLength; }
bool HttpRequest::chunked() const { return impl_->chunked; }
const std::string& HttpRequest::remoteAddress() const { return impl_->remote; }
RequestContext& HttpRequest::context() { return *impl_->context; }

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

Result<size_t> HttpRequest::readBody(std::span<uint8_t> buf) {
  if (tIoThread) return fail("http: request body read on an io thread");
  auto done = std::make_shared<std::promise<Result<size_t>>>();
  auto result = done->get_future();
  auto conn = impl_->conn;
  asio::co_spawn(conn->executor(), conn->readBodySome(buf),
                 [done](std::exception_ptr e, Result<size_t> r) {
                   if (e) r = fail("http: request body read failed");
                   done->set_value(std::move(r));
                 });
  return result.get();
}

// ---------------------------------------------------------------- parsing alone

Result<ParsedRequest> parseRequest(std::string_view bytes) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  asio::const_buffer rest(bytes.data(), bytes.size());
  bool starved = false;  // the parser wants more than is left
  // Feeds the parser what is left, then the end of the stream, as the reads
  // of a connection do.
  auto step = [&](error_code& ec) {
    ec = {};
    if (starved || rest.size() == 0) {
      if (parser.got_some()) parser.put_eof(ec);
      else ec = http::error::end_of_stream;
      return;
    }
    rest += parser.put(rest, ec);
    if (ec == http::error::need_more) ec = {}, starved = true;
  };

  error_code ec;
  while (!ec && !parser.is_header_done()) step(ec);
  if (auto refusal = refuseHead(ec, bytes, parser))
    return fail(std::string(refusal->body.empty() ? refusal->status : refusal->body));

  ParsedRequest r;
  r.method = parser.method;
  r.target = parser.target;
  std::string_view path, query;
  splitTarget(parser.target, path, query);
  r.rawPath = std::string(path);
  r.rawQuery = std::string(query);
  r.version = parser.version;
  r.headers = parser.fields;
  r.chunked = parser.chunked();
  r.contentLength = declaredLength(parser);
  uint8_t chunk[4096];
  while (!parser.is_done()) {
    parser.out = std::span(chunk);
    step(ec);
    r.body.append(reinterpret_cast<const char*>(chunk), sizeof chunk - parser.out.size());
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return fail(malformedBody(ec).value_or(Error{ec.message()}));
  }
  return r;
}

}  // namespace glyphd
