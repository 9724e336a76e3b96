// A request body for tests, benchmarks and fuzz targets: fixed bytes handed
// out a few at a time, and a way to run an awaited parse to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "multipart.h"

namespace glyphd::testing {

// Gives `data` in pieces of at most `chunk` bytes, then the end of the body,
// or the error `errorAtEnd` when that is not empty. `served`, when given,
// counts the bytes handed out.
inline BodyReader bodyReader(std::string data, size_t chunk = 1 << 20, std::string errorAtEnd = "",
                             size_t* served = nullptr) {
  struct Source {
    std::string data, errorAtEnd;
    size_t chunk, pos = 0;
    size_t* served;
  };
  auto source = std::make_shared<Source>(Source{std::move(data), std::move(errorAtEnd), chunk, 0, served});
  return [source](std::span<uint8_t> out) -> asio::awaitable<Result<size_t>> {
    Source& s = *source;
    size_t n = std::min({out.size(), s.chunk, s.data.size() - s.pos});
    if (n == 0 && !s.errorAtEnd.empty()) co_return fail(s.errorAtEnd);
    std::memcpy(out.data(), s.data.data() + s.pos, n);
    s.pos += n;
    if (s.served) *s.served += n;
    co_return n;
  };
}

// Gives `head`, then `fill` over and over without end, in pieces of at most
// `chunk` bytes: a client that never stops sending. `served`, when given,
// counts the bytes handed out.
inline BodyReader endlessBodyReader(std::string head, char fill, size_t chunk, size_t* served = nullptr) {
  struct Source {
    std::string head;
    char fill;
    size_t chunk, pos = 0;
    size_t* served;
  };
  auto source = std::make_shared<Source>(Source{std::move(head), fill, chunk, 0, served});
  return [source](std::span<uint8_t> out) -> asio::awaitable<Result<size_t>> {
    Source& s = *source;
    size_t n = std::min(out.size(), s.chunk);
    for (size_t i = 0; i < n; i++, s.pos++) out[i] = static_cast<uint8_t>(s.pos < s.head.size() ? s.head[s.pos] : s.fill);
    if (s.served) *s.served += n;
    co_return n;
  };
}

// Runs `task` to its end on this thread and gives its result.
template <class T>
T runToEnd(asio::awaitable<T> task) {
  thread_local asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result.emplace(std::move(value));
  });
  ioc.restart();
  ioc.run();
  if (error) std::rethrow_exception(error);
  if (!result) throw std::logic_error("the awaited task did not finish");
  return std::move(*result);
}

}  // namespace glyphd::testing
