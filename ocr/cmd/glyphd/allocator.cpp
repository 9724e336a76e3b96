#include "allocator.h"

#include <cstdint>

#if GLYPHD_JEMALLOC
#include <jemalloc/jemalloc.h>

// Read by jemalloc when it starts, before main; see allocator.h. Blocks of
// 8 MiB and more go to an arena of their own (jemalloc's default threshold);
// jemalloc purges that arena at once only when purging by age is on.
extern "C" {
const char* malloc_conf = "narenas:4,dirty_decay_ms:-1,muzzy_decay_ms:0,tcache:false";
}
#else
#include <malloc.h>
#endif

namespace glyphd {

#if GLYPHD_JEMALLOC

namespace {

// mallctl names the sum of all arenas by this index.
static_assert(MALLCTL_ARENAS_ALL == 4096);

template <typename T>
bool readStatistic(const char* name, T& value) {
  size_t size = sizeof(value);
  return mallctl(name, &value, &size, nullptr, 0) == 0;
}

}  // namespace

bool setAllocatorPolicy() {
  ssize_t decay = 0;  // the one setting that jemalloc's defaults never have
  return readStatistic("opt.dirty_decay_ms", decay) && decay == -1;
}

void releaseFreeMemory() { mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0); }

size_t freeMemoryHeld() {
  uint64_t epoch = 1;  // a new epoch refreshes the statistics
  size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  size_t pages = 0, pageSize = 0;
  if (!readStatistic("stats.arenas.4096.pdirty", pages) || !readStatistic("arenas.page", pageSize)) return 0;
  return pages * pageSize;
}

#else

bool setAllocatorPolicy() { return false; }

void releaseFreeMemory() { ::malloc_trim(0); }

size_t freeMemoryHeld() { return 0; }

#endif

}  // namespace glyphd
