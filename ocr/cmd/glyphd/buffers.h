// Fresh zero-filled buffers for rasters and tensors.
//
// A new multi-megabyte buffer takes a page fault for every 4 KiB when it is
// first written, and on a virtual machine those faults can cost more than
// the work done in the buffer (a page tensor: hundreds of milliseconds).
// Large buffers are therefore offered transparent huge pages, one fault per
// 2 MiB, where the kernel allows them.
#pragma once

#include <malloc.h>
#include <sys/mman.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"

namespace glyphd {

// Every request allocates large, short-lived buffers (pages, tensors, model
// outputs; the runtime's own without a memory arena) from many threads. The
// allocator policy of programs that run recognitions, set once, first thing:
//  - one arena: with glibc's default of up to 8 arenas per core each keeps
//    the largest request it has served and resident memory climbs for long
//    under load; one arena is also the one whose free top malloc_trim gives
//    back, so an idle service returns to the same size every time;
//  - buffers up to 32 MiB (glibc's largest threshold) come from the heap and
//    no automatic trimming of the heap's top: a freed buffer stays in the
//    heap for the next run, instead of being unmapped and faulted in again
//    page by page (on a virtual machine fresh memory costs more than the
//    inference that fills it). Memory at rest is given back by an explicit
//    malloc_trim once the service is idle;
//  - larger buffers are mapped on their own and given back when freed: kept
//    in the heap, the detection buffers of a huge page left holes that the
//    next ones did not fit, and one request passed 2 GiB.
// True when every setting took.
inline bool setAllocatorPolicy() {
  constexpr int kTopPad = 64 << 20;
  constexpr int kMapThreshold = 32 << 20;  // heap growth per step: fewer system calls, touched only when used
  bool ok = ::mallopt(M_ARENA_MAX, 1) == 1;
  ok = ::mallopt(M_MMAP_THRESHOLD, kMapThreshold) == 1 && ok;
  ok = ::mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1 && ok;
  ok = ::mallopt(M_TOP_PAD, kTopPad) == 1 && ok;
  return ok;
}

// Sizes an empty vector to n zero elements.
template <typename T>
void resizeFresh(std::vector<T>& v, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  v.reserve(n);  // allocated, not yet touched
  const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data()), end = begin + n * sizeof(T);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = end & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
  v.resize(n);
}

// A new w x h raster, every byte 0.
inline Image newImage(int64_t w, int64_t h) {
  Image img;
  img.width = w;
  img.height = h;
  resizeFresh(img.pix, static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return img;
}

}  // namespace glyphd
