// Helpers shared by the fuzz targets.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Ends the run as a finding when a property does not hold.
inline void check(bool ok, const char* what = "property") {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A float from the input: usually a plain value in [lo, hi] / scale,
// sometimes any bit pattern (NaN, infinities, subnormals). 0 once the input
// is used up.
inline float nextFloat(FuzzedDataProvider& in, int16_t lo, int16_t hi, float scale) {
  if (in.remaining_bytes() == 0) return 0;
  if (in.ConsumeBool()) return std::bit_cast<float>(in.ConsumeIntegral<uint32_t>());
  return static_cast<float>(in.ConsumeIntegralInRange<int16_t>(lo, hi)) / scale;
}

}  // namespace fuzz
