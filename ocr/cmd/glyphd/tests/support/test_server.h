// A real HttpServer on 127.0.0.1 and a free port, serving on a thread of
// its own for the life of the object, plus small coroutine helpers for test
// handlers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "http_server.h"
#include "router.h"

namespace glyphd::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, HttpServerOptions options = {});
  ~TestServer();

  uint16_t port() const { return port_; }
  HttpServer& server() { return *server_; }
  // Whether serve() has returned within `timeout`; its result in `result`.
  bool servedWithin(std::chrono::milliseconds timeout);
  const Result<void>& result() const { return result_; }

 private:
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> served_;
  std::shared_future<void> servedFuture_;
  Result<void> result_;
};

// Suspends the calling coroutine for `d`.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d);

// Suspends the calling coroutine until `ctx` ends.
asio::awaitable<void> waitForEnd(RequestContext& ctx);

// Reads the whole body in small steps, on the connection's strand.
asio::awaitable<Result<std::string>> readWholeBody(HttpRequest& req);

}  // namespace glyphd::testing
