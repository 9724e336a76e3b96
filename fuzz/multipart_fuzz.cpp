// Arbitrary request bodies through the multipart parser and request intake:
// any input must end in a form or an error, never in a crash or a leak.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "multipart.h"
#include "options.h"

using namespace glyphd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the read size, the second the memory budget.
  size_t chunk = 1 + data[0] % 17;
  int64_t budget = data[1] % 64;
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto pos = std::make_shared<size_t>(0);
  BodyReader reader = [&body, pos, chunk](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min({out.size(), chunk, body.size() - *pos});
    std::memcpy(out.data(), body.data() + *pos, n);
    *pos += n;
    return n;
  };
  RequestView request{"multipart/form-data; boundary=B", "", "options=", reader};
  auto payload = readOCRPayload(request, budget);
  if (payload && static_cast<int64_t>(payload->bytes.size()) > budget) __builtin_trap();
  return 0;
}
