// A request body as an awaitable source. Reads are awaited where the body
// arrives (a connection's strand), so intake never parks a thread waiting
// for the client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error.h"

namespace glyphd {

namespace asio = boost::asio;

// Reads the next bytes of a request body into the buffer and gives their
// count; 0 means the body has ended. Awaited on the executor the body
// belongs to (HttpRequest::readBody's rules); one read at a time.
using BodyReader = std::function<asio::awaitable<Result<size_t>>(std::span<uint8_t>)>;

// At most `cap` bytes of the body: all of it when shorter. `body` must stay
// valid until the read has ended.
asio::awaitable<Result<std::vector<uint8_t>>> readUpTo(const BodyReader& body, int64_t cap);

}  // namespace glyphd
