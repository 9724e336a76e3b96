#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "address.h"
#include "connection.h"

namespace glyphd {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// When descriptors run out, how many of the connections that have waited
// longest for a request are closed to make room, and the longest pause
// before accepting again (a connection that closes ends the pause early).
constexpr size_t kIdleClosedPerShortage = 16;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

bool isOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

bool isTemporaryAcceptError(const error_code& ec) {
  return isOutOfDescriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted;
}

}  // namespace

// The listener, the io threads and the connections' bookkeeping.
struct HttpServer::Impl final : ConnectionOwner {
  Impl(HttpServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  asio::io_context ioc;  // first: destroyed last
  HttpServerOptions options;
  Handler handler;
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer graceTimer{acceptStrand};
  asio::signal_set stopSignals{acceptStrand};
  // The accept loop's pause after a failed accept; set while it waits.
  asio::steady_timer acceptPause{acceptStrand};
  std::atomic<bool> acceptPaused{false};
  std::string listenAddress;
  std::vector<std::thread> threads;
  bool servedHere = false;  // serve() ran the io_context in its own thread
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> conns;
  // The connections waiting for a request, the longest waiting first, and
  // the place of each in that list.
  std::list<Connection*> idleConns;
  std::unordered_map<Connection*, std::list<Connection*>::iterator> idlePlaces;
  bool finished = false;
  std::optional<Error> failure;

  asio::awaitable<void> acceptLoop();
  void closeLongestIdle(size_t n);
  void startStop();
  void endGrace();
  Result<void> watchStopSignals();
  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    changed.notify_all();
  }

  // ConnectionOwner
  const HttpServerOptions& serverOptions() const override { return options; }
  const Handler& requestHandler() const override { return handler; }
  bool isStopping() const override { return stopping; }
  void setIdle(Connection& conn, bool idle) override;
  void remove(Connection& conn) override;
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = kFirstAcceptPause;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kAsTuple);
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
        co_await acceptPause.async_wait(kAsTuple);
        acceptPaused = false;
        backoff = std::min(backoff * 2, kLongestAcceptPause);
        continue;
      }
      std::lock_guard lock(mu);
      failure = Error{"accept tcp " + listenAddress + ": " + errorText(ec)};
      changed.notify_all();
      co_return;
    }
    backoff = kFirstAcceptPause;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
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
    graceTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.shutdownGrace));
    graceTimer.async_wait([this](error_code ec) {
      if (!ec) endGrace();
    });
  });
}

// The requests still running fall due: those that only wait to begin their
// work answer now, and serving ends once their answers are out (every
// connection closed) or `lastAnswers` has passed, cutting off the rest.
void HttpServer::Impl::endGrace() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    all.assign(conns.begin(), conns.end());
  }
  for (auto& c : all) asio::post(c->executor(), [c] { c->graceEnded(); });
  graceTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.lastAnswers));
  graceTimer.async_wait([this](error_code ec) {
    if (!ec) finish();
  });
}

Result<void> HttpServer::Impl::watchStopSignals() {
  for (int sig : options.stopSignals) {
    error_code ec;
    stopSignals.add(sig, ec);
    if (ec) return fail("http: stop signal " + std::to_string(sig) + ": " + errorText(ec));
  }
  // One wait is enough: while the set lives, later signals are only queued.
  if (!options.stopSignals.empty())
    stopSignals.async_wait([this](error_code ec, int) {
      if (!ec) startStop();
    });
  return {};
}

void HttpServer::Impl::setIdle(Connection& conn, bool idle) {
  std::lock_guard lock(mu);
  auto place = idlePlaces.find(&conn);
  if (idle && place == idlePlaces.end()) {
    idlePlaces.emplace(&conn, idleConns.insert(idleConns.end(), &conn));
  } else if (!idle && place != idlePlaces.end()) {
    idleConns.erase(place->second);
    idlePlaces.erase(place);
  }
}

void HttpServer::Impl::remove(Connection& conn) {
  {
    std::lock_guard lock(mu);
    std::erase_if(conns, [&](const auto& c) { return c.get() == &conn; });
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
  // Before the listener opens, so that no step stands between listening
  // and serving.
  if (auto watching = impl_->watchStopSignals(); !watching) return watching;
  auto endpoints = listenEndpoints(impl_->options.address, impl_->ioc.get_executor());
  if (!endpoints) return fail(endpoints.error());
  bool anyHost = endpoints->anyHost;
  auto& acceptor = impl_->acceptor;
  Error last;
  for (const auto& ep : endpoints->candidates) {
    std::string shown = addressText(ep.address(), ep.port(), anyHost);
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // Without IPv6 the "any" address falls back to IPv4.
      last = Error{"listen tcp " + shown + ": socket: " + errorText(ec)};
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && anyHost) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = Error{"listen tcp " + shown + ": bind: " + errorText(ec)};
      acceptor.close(ec);
      return fail(last);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error{"listen tcp " + shown + ": listen: " + errorText(ec)};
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
  if (!s.threads.empty() || s.servedHere) return fail("http: server already serving");
  asio::co_spawn(s.acceptStrand, s.acceptLoop(), asio::detached);
  // The listener already takes connections: a thread refused now must not
  // end the process with them. Serve with the io threads that could be had.
  int n = std::max(1, s.options.ioThreads);
  for (int i = 0; i < n; ++i) {
    try {
      s.threads.emplace_back([&s] {
        auto guard = asio::make_work_guard(s.ioc);
        s.ioc.run();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  auto over = [&s] { return s.finished || s.failure; };
  if (s.threads.empty()) {
    // Not one: this thread serves. The end of serving is always marked by
    // a handler of the io_context, so it is looked for after each one.
    s.servedHere = true;
    auto guard = asio::make_work_guard(s.ioc);
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (over()) break;
      }
      s.ioc.run_one();
    }
  } else {
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, over);
  }
  std::lock_guard lock(s.mu);
  if (s.failure && !s.finished) return fail(*s.failure);
  return {};
}

void HttpServer::shutdown() { impl_->startStop(); }

}  // namespace glyphd
