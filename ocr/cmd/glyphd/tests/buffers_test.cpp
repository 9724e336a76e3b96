#include "buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace glyphd {
namespace {

template <typename T>
bool allZero(const std::vector<T>& v) {
  return std::all_of(v.begin(), v.end(), [](T x) { return x == T{0}; });
}

// The allocator hands a run the memory an earlier run freed, of any shape;
// rasters and tensors whose borders are never written rely on fresh buffers
// being all zeros all the same.
TEST(Buffers, FreshBuffersAreZeroOverMemoryThatHeldAnEarlierRun) {
  for (int64_t side : {2048, 1000, 3000}) {
    {
      std::vector<uint8_t> earlier(static_cast<size_t>(side) * side * 4, 0xA5);
      volatile uint8_t first = earlier[0];  // written for real before the free
      (void)first;
    }
    Image img = newImage(side, side + 7);
    EXPECT_TRUE(allZero(img.pix)) << side;

    std::vector<float> earlierTensor(static_cast<size_t>(side) * side, 1.5f);
    earlierTensor.clear();
    earlierTensor.shrink_to_fit();
    std::vector<float> tensor;
    resizeFresh(tensor, static_cast<size_t>(side) * (side - 5));
    EXPECT_TRUE(allZero(tensor)) << side;
  }
}

}  // namespace
}  // namespace glyphd
