/*
 * Keeps a request's two one-shot events (its end and its answer falling due) and the single
 * callback waiting on each, all under one mutex. fire marks an event and posts its callback;
 * listen stores a callback or posts it at once; finish, called once the handler returns, drops
 * both callbacks and stops already-posted ones from running.
 */
#include "request_context.h"

#include <boost/asio/post.hpp>

namespace glyphd {

std::shared_ptr<RequestContext::State> RequestContext::State::create(asio::any_io_executor ex) {
  auto state = std::make_shared<State>();
  state->ex = std::move(ex);
  // The weak self-reference lets postCallback keep the state alive until a posted callback has
  // run.
  state->self = state;
  return state;
}

void RequestContext::State::fire(Event& event) {
  std::move_only_function<void()> fn;
  {
    std::lock_guard lock(mu);
    if (event.happened) return;
    event.happened = true;
    fn = std::move(event.callback);
  }
  // The callback is taken under the lock but posted after releasing it.
  if (fn) postCallback(std::move(fn));
}

void RequestContext::State::listen(Event& event, std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (finished) return;
    if (!event.happened) {
      event.callback = std::move(fn);
      return;
    }
  }
  if (fn) postCallback(std::move(fn));
}

void RequestContext::State::finish() {
  std::lock_guard lock(mu);
  finished = true;
  ended.callback = nullptr;
  dueNow.callback = nullptr;
}

void RequestContext::State::postCallback(std::move_only_function<void()> fn) {
  asio::post(ex, [state = self.lock(), fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(state->mu);
      // A callback posted before finish() still sees `finished` here and is skipped.
      if (state->finished) return;
    }
    fn();
  });
}

bool RequestContext::done() const { return state_->ended.happened.load(); }

bool RequestContext::due() const { return state_->dueNow.happened.load(); }

void RequestContext::onDone(std::move_only_function<void()> fn) { state_->listen(state_->ended, std::move(fn)); }

void RequestContext::onDue(std::move_only_function<void()> fn) { state_->listen(state_->dueNow, std::move(fn)); }

asio::any_io_executor RequestContext::executor() const { return state_->ex; }

}  // namespace glyphd
