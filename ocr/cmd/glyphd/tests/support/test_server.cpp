/*
 * Runs an HttpServer on a background thread for the life of a test and offers coroutine helpers
 * for handlers. The constructor listens on a loopback port chosen by the kernel before it starts
 * the thread. The thread stores serve()'s result before fulfilling the promise, so once
 * servedWithin returns true, result() can be read. The destructor shuts the server down and joins
 * the thread before destroying the server.
 */
#include "support/test_server.h"

#include <boost/asio/this_coro.hpp>

namespace glyphd::testing {

TestServer::TestServer(Handler handler, HttpServerOptions options) : servedFuture_(served_.get_future()) {
  // Port 0 lets the kernel choose a free port, which port() reads back after listen.
  options.address = "127.0.0.1:0";
  server_ = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  auto listening = server_->listen();
  if (!listening) {
    ADD_FAILURE() << listening.error().message;
    // Fulfilling the promise here makes servedWithin return true at once when no thread was
    // started.
    served_.set_value();
    return;
  }
  port_ = server_->port();
  thread_ = std::thread([this] {
    result_ = server_->serve();
    served_.set_value();
  });
}

TestServer::~TestServer() {
  server_->shutdown();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool TestServer::servedWithin(std::chrono::milliseconds timeout) {
  return servedFuture_.wait_for(timeout) == std::future_status::ready;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> waitForEnd(RequestContext& ctx) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&ctx](auto handler) { ctx.onDone([h = std::move(handler)]() mutable { std::move(h)(); }); },
      asio::use_awaitable);
}

asio::awaitable<Result<std::string>> readWholeBody(HttpRequest& req) {
  std::string body;
  // The small buffer makes a body take many readBody calls; a read of 0 bytes marks the end.
  uint8_t buf[7];
  for (;;) {
    auto n = co_await req.readBody(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return std::move(body);
    body.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace glyphd::testing
