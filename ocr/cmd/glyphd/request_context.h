// The life of one request as the server sees it, for handlers that stop
// work nobody waits for any more.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace glyphd {

namespace asio = boost::asio;

namespace testing {
class RequestContextDriver;
}

// A request's context ends when the peer closes, half-closes or resets the
// connection, or when the server tears the connection down (the write time
// limit, the server's destruction). Once ended it stays ended.
//
// While the handler runs and is not reading the body, the server watches the
// socket for the peer's close. Once unread bytes wait on the socket (the rest
// of the body, a pipelined request) the close cannot be seen until they are
// read, and the context simply stays alive.
//
// Apart from that, the answer falls due when the server can wait for it no
// longer although the client still can be answered: a while before the write
// time limit passes (so that an answer made then is written within it), and
// when a graceful stop's grace has ended. A handler still waiting to begin
// its work (for a recognition slot) then answers at once; work under way goes
// on. Once due it stays due.
//
// Valid until the handler returns. All members are thread-safe.
class RequestContext {
 public:
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  bool done() const;
  bool due() const;

  // Registers `fn` to run once when the context ends, posted to the
  // connection's executor (never run inside this call). When the context
  // has already ended, `fn` is posted at once. A later call replaces a
  // callback that has not run yet; an empty `fn` removes it. After the
  // handler has returned, a callback never runs.
  void onDone(std::move_only_function<void()> fn);
  // The same for the moment the answer falls due.
  void onDue(std::move_only_function<void()> fn);

  // The connection's executor (a strand), where the handler runs.
  asio::any_io_executor executor() const;

 private:
  friend class Connection;
  friend class testing::RequestContextDriver;  // plays the connection's part in unit tests

  // The state the connection shares with the context; it outlives the
  // handler, as the connection may end it later.
  struct State {
    // Something that happens once in a request's life, and the callback
    // waiting for it.
    struct Event {
      std::atomic<bool> happened{false};
      std::move_only_function<void()> callback;  // guarded by mu
    };

    static std::shared_ptr<State> create(asio::any_io_executor ex);

    // Ends the context (once): its callback is posted.
    void end() { fire(ended); }
    // The answer falls due (once): its callback is posted.
    void makeDue() { fire(dueNow); }
    // The handler has returned: no callback runs from now on.
    void finish();
    void fire(Event& event);
    void listen(Event& event, std::move_only_function<void()> fn);
    void postCallback(std::move_only_function<void()> fn);

    asio::any_io_executor ex;
    std::mutex mu;
    Event ended, dueNow;
    bool finished = false;  // guarded by mu
    std::weak_ptr<State> self;
  };

  explicit RequestContext(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace glyphd
