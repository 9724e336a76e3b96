#include "body_source.h"

#include <algorithm>

namespace glyphd {

asio::awaitable<Result<std::vector<uint8_t>>> readUpTo(const BodyReader& body, int64_t cap) {
  constexpr int64_t kChunk = 64 << 10;
  std::vector<uint8_t> out;
  size_t filled = 0;
  // The buffer grows a step at a time, not a step per read: a body that
  // comes a few bytes a read would otherwise clear a whole step each time.
  while (static_cast<int64_t>(filled) < cap) {
    if (filled == out.size()) {
      out.resize(filled + static_cast<size_t>(std::min(cap - static_cast<int64_t>(filled), kChunk)));
    }
    auto n = co_await body(std::span(out).subspan(filled));
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  co_return std::move(out);
}

}  // namespace glyphd
