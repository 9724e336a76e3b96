#include "allocator.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace glyphd {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Allocates buffers of the given sizes, all alive at once, writes every
// page of each and frees them again: one run of a model.
void run(const std::vector<size_t>& sizes) {
  std::vector<char*> buffers;
  for (size_t bytes : sizes) {
    auto* p = static_cast<char*>(std::malloc(bytes));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, bytes);
    buffers.push_back(p);
  }
  for (char* p : buffers) {
    volatile char last = p[0];  // read back so the writes cannot be dropped with the free
    (void)last;
    std::free(p);
  }
}

long faultsOf(const std::vector<size_t>& sizes) {
  const long before = minorFaults();
  run(sizes);
  return minorFaults() - before;
}

// Runs of the same shape, and of a slightly smaller or larger one, take
// their buffers (each larger than any heap threshold) from what the first
// run freed, without a page fault per page; once released, that memory is
// gone from the process and faults in again.
TEST(Allocator, LaterRunsReuseFreedMemoryUntilItIsReleased) {
  if (!setAllocatorPolicy()) GTEST_SKIP() << "the sanitizer's allocator serves malloc";
  const std::vector<size_t> first = {200 * kMiB, 3 * kMiB, 60 * kMiB};
  constexpr long kPages = 263 * kMiB / 4096;
  run(first);

  const std::vector<std::vector<size_t>> later = {
      first,
      {190 * kMiB, 2 * kMiB, 57 * kMiB},
      {206 * kMiB, 3 * kMiB, 62 * kMiB},
      first,
  };
  for (const auto& sizes : later) {
    EXPECT_LT(faultsOf(sizes), kPages / 20) << "a run of " << sizes.size() << " buffers faulted its memory in anew";
  }
  EXPECT_GE(freeMemoryHeld(), 263 * kMiB) << "freed memory left the allocator before the release";

  releaseFreeMemory();
  EXPECT_LT(freeMemoryHeld(), 4 * kMiB) << "the release kept free memory";
  EXPECT_GE(faultsOf(first), kPages / 2) << "the release gave nothing back";
}

}  // namespace
}  // namespace glyphd
