// The HTTP/1.1 server: Boost.Beast on Asio with C++20 coroutines.
//
// One listener; every connection is served by a coroutine of its own on a
// strand of an io_context run by a few io threads. A handler is a coroutine
// run on the connection's strand; it reads the body by awaiting
// HttpRequest::readBody there, and hands CPU-heavy work to worker threads
// (runOnWorker), so io threads only do I/O and a slow request never holds
// up another.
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
//  - the read time limit, over the client's time: from a request's first
//    byte to the end of its headers, and on from the handler's first body
//    read (time in between, waiting for a slot, say, does not count); as a
//    limit of its own, the wait for a request on a new or kept-alive
//    connection; the write time limit, from the end of the request's
//    headers to the end of the answer: when it passes, the connection is
//    closed (the answer is lost, the request context ends) while the handler
//    runs to its end. A limit of zero or less means none. A margin before
//    the write limit passes (a quarter of it, at most a second) the
//    request's answer falls due (RequestContext), so that a handler still
//    waiting to begin its work answers in time;
//  - "100 Continue" only when the handler starts reading the body;
//  - after an answer given without reading the whole body, the connection
//    closes (with "Connection: close"); so it does after an answer whose
//    handler asked for the close (HttpResponse::close), and a request sent
//    behind such an answer (pipelined) is not read. A close while request
//    bytes wait unread first reads them for a short while, lest it reset
//    the connection under the answer;
//  - when descriptors run out, the connections that have waited longest
//    for a request are closed to make room, and accepting pauses until a
//    connection closes (at most a second), never spinning;
//  - SIGPIPE ignored: writing to a client that has gone fails quietly;
//  - optionally, signals that start the graceful stop, handled on the io
//    threads (no work in a signal handler).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "http_request.h"
#include "request_context.h"
#include "worker_pool.h"

namespace glyphd {

struct HttpServerOptions {
  std::string address;                           // "host:port" or ":port"
  std::chrono::nanoseconds readTimeout{0};       // <= 0: no limit
  std::chrono::nanoseconds writeTimeout{0};      // <= 0: no limit
  int ioThreads = 2;                             // at least 1
  std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(5);
  // How long after the grace the server waits at most for the answers that
  // fell due then (the writes and the closes of requests that were still
  // waiting to begin their work).
  std::chrono::nanoseconds lastAnswers = std::chrono::seconds(1);
  // From listen() on, each of these signals starts the graceful stop (once
  // serve() runs), and further ones change nothing; before, they keep their
  // default action.
  std::vector<int> stopSignals{};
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
  // the process ends (the daemon exits without destroying it). Where the
  // system refuses threads, serves with those it gives, and with none in
  // the calling thread; connections still busy when it then returns are
  // served no further.
  Result<void> serve();

  // Starts the graceful stop; callable from any thread, handlers included;
  // further calls change nothing. Closes the listener, closes idle
  // connections at once, lets running requests finish (their connections
  // close after the answer) for at most `shutdownGrace`. From then on no
  // request is read, not even one already sent behind an answer
  // (pipelined): its connection closes without an answer. Then the answer of
  // every request still running falls due; serve() returns when all
  // connections are closed, or at most `lastAnswers` after the grace.
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace glyphd
