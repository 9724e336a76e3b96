#include "allocator.h"

#if GLYPHD_TCMALLOC
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

namespace glyphd {

#if GLYPHD_TCMALLOC

constexpr size_t kThreadCaches = size_t{1} << 20;

bool setAllocatorPolicy() {
  MallocExtension& tcmalloc = *MallocExtension::instance();
  // 0: free pages go back only on an explicit release.
  tcmalloc.SetMemoryReleaseRate(0);
  // The small blocks the threads keep for themselves are not given back by
  // a release; with one cache per inference thread the default (32 MiB in
  // all) alone would raise the memory at rest by a fifth.
  const bool cacheSet = tcmalloc.SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCaches);
  return tcmalloc.GetMemoryReleaseRate() == 0 && cacheSet;
}

void releaseFreeMemory() { MallocExtension::instance()->ReleaseFreeMemory(); }

size_t freeMemoryHeld() {
  size_t bytes = 0;
  return MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes) ? bytes : 0;
}

#else

bool setAllocatorPolicy() { return false; }

void releaseFreeMemory() { ::malloc_trim(0); }

size_t freeMemoryHeld() { return 0; }

#endif

}  // namespace glyphd
