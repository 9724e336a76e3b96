#include "request_context.h"

#include <boost/asio/post.hpp>

namespace glyphd {

std::shared_ptr<RequestContext::State> RequestContext::State::create(asio::any_io_executor ex) {
  auto state = std::make_shared<State>();
  state->ex = std::move(ex);
  state->self = state;
  return state;
}

void RequestContext::State::end() {
  std::move_only_function<void()> fn;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    fn = std::move(callback);
  }
  if (fn) postCallback(std::move(fn));
}

void RequestContext::State::finish() {
  std::lock_guard lock(mu);
  finished = true;
  callback = nullptr;
}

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

}  // namespace glyphd
