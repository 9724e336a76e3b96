// A request context without a connection, for unit tests of the code that
// waits on one: the test plays the connection's part and ends the context
// or makes its answer due when it chooses.
#pragma once

#include <memory>
#include <utility>

#include "request_context.h"

namespace glyphd::testing {

class RequestContextDriver {
 public:
  // Callbacks are posted to `ex`, as a connection posts them to its strand.
  explicit RequestContextDriver(asio::any_io_executor ex)
      : state_(RequestContext::State::create(std::move(ex))), context_(state_) {}

  RequestContext& context() { return context_; }
  void makeDue() { state_->makeDue(); }

 private:
  std::shared_ptr<RequestContext::State> state_;
  RequestContext context_;
};

}  // namespace glyphd::testing
