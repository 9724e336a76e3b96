// A request body for tests: fixed bytes handed out a few at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "multipart.h"

namespace glyphd::testing {

// Gives `data` in pieces of at most `chunk` bytes, then the end of the body,
// or the error `errorAtEnd` when that is not empty. `served`, when given,
// counts the bytes handed out.
inline BodyReader bodyReader(std::string data, size_t chunk = 1 << 20,
                             std::string errorAtEnd = "", size_t* served = nullptr) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, errorAtEnd = std::move(errorAtEnd), served,
          pos](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min({out.size(), chunk, data.size() - *pos});
    if (n == 0 && !errorAtEnd.empty()) return fail(errorAtEnd);
    std::memcpy(out.data(), data.data() + *pos, n);
    *pos += n;
    if (served) *served += n;
    return n;
  };
}

}  // namespace glyphd::testing
