#include "body_source.h"

#include <algorithm>

namespace glyphd {

asio::awaitable<Result<std::vector<uint8_t>>> readUpTo(const BodyReader& body, int64_t cap) {
  constexpr int64_t kChunk = 64 << 10;
  std::vector<uint8_t> out;
  while (static_cast<int64_t>(out.size()) < cap) {
    size_t old = out.size();
    size_t want = static_cast<size_t>(std::min(cap - static_cast<int64_t>(old), kChunk));
    out.resize(old + want);
    auto n = co_await body(std::span(out).subspan(old, want));
    if (!n) co_return fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  co_return std::move(out);
}

}  // namespace glyphd
