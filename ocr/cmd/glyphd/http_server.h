// The HTTP/1.1 server: Boost.Beast on Asio with C++20 coroutines.
//
// One listener; every connection is served by a coroutine of its own on a
// strand of an io_context run by a few io threads. A handler is a coroutine
// run on the connection's strand; CPU-heavy work and body reading belong on
// worker threads (runOnWorker), so io threads only do I/O and a slow request
// never holds up another.
//
// What the server does on its own:
//  - HTTP/1.1 with keep-alive, HTTP/1.0, chunked request bodies;
//  - a header limit of 1 MB (431 above it), 400 for malformed requests
//    (a Content-Length that is not a number up to 2^64 - 1, HTTP/1.1
//    without "Host", more than one "Host", a "Host" that is no host[:port]),
//    505 for versions other than 1.0 and 1.1; these answers close the
//    connection;
//  - HEAD: the handler's headers (Content-Length of its body) without body;
//  - "Date" and "Content-Length" on every answer;
//  - the read time limit, from the start of a request's reading over its
//    headers and body, and as a limit of its own the wait for a request on
//    a new or kept-alive connection; the write time limit, from the end of the request's
//    headers to the end of the answer: when it passes, the connection is
//    closed (the answer is lost, the request context ends) while the handler
//    runs to its end. A limit of zero or less means none;
//  - "100 Continue" only when the handler starts reading the body;
//  - after an answer given without reading the whole body, the connection
//    closes (with "Connection: close");
//  - when descriptors run out, the connections that have waited longest
//    for a request are closed to make room, and accepting pauses until a
//    connection closes (at most a second), never spinning;
//  - SIGPIPE ignored: writing to a client that has gone fails quietly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "query.h"

namespace glyphd {

namespace asio = boost::asio;

// The life of one request as the server sees it: it ends when the peer
// closes, half-closes or resets the connection, or when the server tears the
// connection down (the write time limit, the server's destruction). Once
// ended it stays ended.
//
// While the handler runs and is not reading the body, the server watches the
// socket for the peer's close. Once unread bytes wait on the socket (the rest
// of the body, a pipelined request) the close cannot be seen until they are
// read, and the context simply stays alive.
//
// Valid until the handler returns. All members are thread-safe.
class RequestContext {
 public:
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  bool done() const;

  // Registers `fn` to run once when the context ends, posted to the
  // connection's executor (never run inside this call). When the context
  // has already ended, `fn` is posted at once. A later call replaces a
  // callback that has not run yet; an empty `fn` removes it. After the
  // handler has returned, a callback never runs.
  void onDone(std::move_only_function<void()> fn);

  // The connection's executor (a strand), where the handler runs.
  asio::any_io_executor executor() const;

 private:
  friend class Connection;
  struct State;
  explicit RequestContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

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

  // Reads the next body bytes into `buf` (not empty), BLOCKING: call it
  // from a worker thread, never from an io thread (it fails there), and only
  // while the handler runs. Gives the number of bytes read, 0 at the end of
  // the body. The first call sends "HTTP/1.1 100 Continue" when the client
  // asked for it. Chunked bodies are decoded. Failures are values, worded as
  // Go words them: "read tcp 127.0.0.1:8091->127.0.0.1:50000: i/o timeout"
  // (the read time limit), "unexpected EOF" (the client stopped sending),
  // "malformed chunked encoding", "read tcp ...: use of closed network
  // connection" (torn down); after one, every later call fails the same way
  // and the connection closes after the answer.
  Result<size_t> readBody(std::span<uint8_t> buf);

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
using Handler = std::function<asio::awaitable<void>(HttpRequest&, HttpResponse&)>;

struct HttpServerOptions {
  std::string address;                           // "host:port" or ":port"
  std::chrono::nanoseconds readTimeout{0};       // <= 0: no limit
  std::chrono::nanoseconds writeTimeout{0};      // <= 0: no limit
  int ioThreads = 2;                             // at least 1
  std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(5);
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Handler handler);
  // Closes every connection and waits until every handler has returned and
  // the worker pool is idle.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Errors read like
  // "listen tcp 0.0.0.0:8091: bind: address already in use".
  Result<void> listen();
  // The bound port, once listening (the real one when the address asked
  // for port 0).
  uint16_t port() const;

  // Serves until a graceful stop has finished (success) or the listener
  // fails (its error). Runs the io threads; they keep serving connections
  // that are still busy after it returns, until the server is destroyed or
  // the process ends (the daemon exits without destroying it).
  Result<void> serve();

  // Starts the graceful stop; callable from any thread, handlers included;
  // further calls change nothing. Closes the listener, closes idle
  // connections at once, lets running requests finish (their connections
  // close after the answer) for at most `shutdownGrace`; serve() returns
  // when all are closed or the grace period has passed.
  void shutdown();

 private:
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One request read from `bytes` the way a connection reads it: the head
// with the header limit and the checks made before any handler runs, then
// the body to its end (chunked bodies decoded), bytes after it ignored. For
// checking the parser on its own. Errors: the body of the answer a
// connection gives a refused head ("400 Bad Request", "Unsupported transfer
// encoding", ...; "" when it would close without an answer), or the body's
// "unexpected EOF" / "malformed chunked encoding".
struct ParsedRequest {
  std::string method, target, rawPath, rawQuery;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  int64_t contentLength = 0;  // as HttpRequest::contentLength() gives it
  std::string body;
};
Result<ParsedRequest> parseRequest(std::string_view bytes);

// Threads for blocking and CPU-heavy work, never io threads. A job that
// finds no idle thread gets a new one; idle threads stay for later jobs, so
// their number follows the peak concurrency (which the caller bounds). When
// the system refuses a new thread, the job waits for a busy one, or, while
// the pool has no thread at all, runs in the caller's thread.
class WorkerPool {
 public:
  static WorkerPool& shared();  // lives until the process ends
  // Runs `job` (which must not throw) on a worker thread. Never throws.
  void submit(std::move_only_function<void()> job);
  // Blocks until no job is queued or running.
  void waitIdle();

 private:
  WorkerPool() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

// Runs `fn()` on a worker thread and resumes the calling coroutine on its
// executor with the result (an exception is rethrown in the coroutine).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runOnWorker(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    // Named before the await: g++ 12 destroys a temporary that lives across
    // a co_await twice, which a job owning a string or a pointer would not
    // survive.
    auto job = [f = std::move(fn)]() mutable { f(); return true; };
    co_await runOnWorker(std::move(job));
  } else {
    auto initiate = [](auto handler, F f) {
      auto ex = asio::get_associated_executor(handler);
      WorkerPool::shared().submit(
          [h = std::move(handler), f = std::move(f), work = asio::make_work_guard(ex)]() mutable {
            std::exception_ptr err;
            std::optional<R> value;
            try {
              value.emplace(f());
            } catch (...) {
              err = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(h), err, value = std::move(value)]() mutable {
              std::move(h)(err, std::move(value));
            });
          });
    };
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
            initiate, asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace glyphd
