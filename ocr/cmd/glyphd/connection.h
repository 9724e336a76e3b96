// One accepted connection: reads its requests one after the other, runs the
// server's handler for each on the connection's strand and writes the
// answers, under the time limits and with the peer-close watch that
// http_server.h describes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "deadline.h"
#include "error.h"
#include "http_request.h"
#include "http_server.h"
#include "request_context.h"
#include "request_parser.h"

namespace glyphd {

class Connection;

// What a connection needs of the server that accepted it. The server
// outlives its connections; every call is thread-safe.
class ConnectionOwner {
 public:
  virtual const HttpServerOptions& serverOptions() const = 0;
  virtual const Handler& requestHandler() const = 0;
  // A graceful stop has begun: no new request is awaited.
  virtual bool isStopping() const = 0;
  // `conn` begins (true) or ends (false) its wait for a request; the owner
  // closes those that have waited longest first when descriptors run out.
  virtual void setIdle(Connection& conn, bool idle) = 0;
  // `conn` has closed; its last call.
  virtual void remove(Connection& conn) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// The request a handler reads through HttpRequest.
struct HttpRequest::Impl {
  std::shared_ptr<Connection> conn;
  std::string method, target;
  std::string_view rawPath, rawQuery;  // in `target`
  int version = 11;
  HeaderFields headers;
  int64_t contentLength = -1;
  bool chunked = false;
  std::string remote;
  std::unique_ptr<RequestContext> context;
};

// Everything but the constructor runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;

  Connection(ConnectionOwner& owner, tcp::socket socket);

  // The connection's strand.
  const asio::any_io_executor& executor() const { return ex_; }

  // Serves requests until the connection closes, then tells the owner.
  asio::awaitable<void> run();

  // Closes the connection when it waits for a request (a graceful stop,
  // descriptors running out).
  void closeIfIdle() {
    if (idle_) closeSocket();
  }
  // Closes the connection whatever it does (the server goes away).
  void abort() { closeSocket(); }
  // A graceful stop's grace has ended: the answer of the request under way,
  // and of any later one, falls due at once.
  void graceEnded();

  // The body read behind HttpRequest::readBody, which it describes.
  asio::awaitable<Result<size_t>> readBody(std::span<uint8_t> buf);
  // HttpRequest::limitBody, which it describes.
  void limitBody(int64_t maxBytes);

 private:
  asio::awaitable<bool> waitForRequest();
  asio::awaitable<bool> serveOne();
  void takeRequest(HttpRequest::Impl& impl);
  asio::awaitable<size_t> fillBody(std::span<uint8_t> buf);
  asio::awaitable<void> writeAnswer(HttpResponse& res, int version, bool head, bool keepAlive);
  asio::awaitable<void> answerAndClose(const Refusal& refusal);
  asio::awaitable<void> closeGracefully(bool linger);
  bool hasUnreadBytes();
  void closeSocket();

  // The actions of the time limits.
  std::move_only_function<void()> cancelReads();
  std::move_only_function<void()> closeConnection();
  std::move_only_function<void()> makeAnswerDue();

  void startWatch();
  void stopWatch();
  void onReadable(boost::system::error_code ec);

  Error readError(boost::system::error_code ec) const;
  std::unexpected<Error> failBody(boost::system::error_code ec);

  ConnectionOwner& owner_;
  tcp::socket socket_;
  asio::any_io_executor ex_;
  std::string remote_, local_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<RequestContext::State> ctx_;

  bool open_ = true;
  bool idle_ = false;
  bool requestActive_ = false;
  bool graceEnded_ = false;
  bool expectContinue_ = false, continueSent_ = false;
  std::optional<Error> bodyError_;
  // Bytes of chunk framing parsed so far, and how many the body limit allows.
  int64_t framing_ = 0, framingLimit_ = 0;

  // The read limit bounds the wait for a request, and the reads of a
  // request's head and body until readEnd_; the write limit runs from the
  // end of the head to the end of the answer, and the answer falls due
  // (answerDue_) a margin before it passes.
  Deadline readLimit_, writeLimit_, answerDue_;
  Deadline::Clock::time_point readEnd_ = Deadline::kNever;
  // The read limit counts the client's time only: what was left of it at
  // the end of the head starts to run when the body is first read, not
  // while the request waits for a slot. Unset once the body's clock runs.
  std::optional<Deadline::Clock::duration> bodyReadTime_;

  // The wait for the peer's close while the handler runs, when one is
  // pending; cancelled through it, and a completion of any other is stale.
  std::shared_ptr<asio::cancellation_signal> watch_;
};

}  // namespace glyphd
