#include "buffers.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace glyphd {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator ignores mallopt
#else
constexpr bool kOwnAllocator = false;
#endif

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Allocates `bytes`, writes every page and frees them again.
void fillAndFree(size_t bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, bytes);
  // Read back so the writes cannot be dropped with the free.
  volatile char last = p[bytes - 1];
  (void)last;
  std::free(p);
}

// What an inference does: large buffers allocated, filled and freed over and
// over. After the first round they must come from memory the process holds,
// without a page fault per page; an explicit trim still gives them back. A
// buffer above the heap's limit is mapped on its own and given back at once.
TEST(AllocatorPolicy, LargeBuffersAreReusedWithoutFaultsAndTrimmedOnRequest) {
  if (kOwnAllocator) GTEST_SKIP() << "glibc malloc replaced";
  ASSERT_TRUE(setAllocatorPolicy());
  constexpr size_t kBuffer = size_t{24} << 20;  // far above glibc's default mmap threshold
  constexpr long kPages = kBuffer / 4096;
  fillAndFree(kBuffer);

  const long before = minorFaults();
  for (int round = 0; round < 5; ++round) {
    fillAndFree(kBuffer);
    fillAndFree(kBuffer / 3);
  }
  EXPECT_LT(minorFaults() - before, kPages / 10) << "each round faulted its buffer in anew";
  EXPECT_GE(mallinfo2().fordblks, kBuffer) << "the freed buffer left the heap";

  ::malloc_trim(0);
  const long trimmed = minorFaults();
  fillAndFree(kBuffer);
  EXPECT_GE(minorFaults() - trimmed, kPages / 2) << "the trim gave nothing back";

  // More than the heap has room for: mapped on its own, gone once freed.
  constexpr size_t kHuge = size_t{256} << 20;
  void* huge = std::malloc(kHuge);
  ASSERT_NE(huge, nullptr);
  EXPECT_GE(mallinfo2().hblkhd, kHuge) << "a huge buffer came from the heap";
  std::free(huge);
  EXPECT_LT(mallinfo2().fordblks, kHuge) << "a huge buffer stayed in the heap";
}

}  // namespace
}  // namespace glyphd
