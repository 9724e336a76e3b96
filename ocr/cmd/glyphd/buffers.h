// Fresh zero-filled buffers for rasters and tensors.
//
// A new multi-megabyte buffer takes a page fault for every 4 KiB when it is
// first written, and on a virtual machine those faults can cost more than
// the work done in the buffer (a page tensor: hundreds of milliseconds).
// Large buffers are therefore offered transparent huge pages, one fault per
// 2 MiB, where the kernel allows them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"

namespace glyphd {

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
