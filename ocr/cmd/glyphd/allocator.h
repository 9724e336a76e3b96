// The process's memory allocator.
//
// Every request allocates large, short-lived buffers (pages, tensors, model
// outputs, the runtime's tensors: its own arena is off) from many threads.
// On a virtual machine the first touch of a fresh page can cost more than
// the inference that fills it, so the service keeps what it frees, of every
// size, for the next run, and gives it back to the system only when it
// stands idle. glibc's malloc cannot do both: above its largest mmap
// threshold (32 MiB) every buffer is mapped afresh and unmapped when freed,
// and kept in its heap instead they left holes that the next, larger buffers
// did not fit, so the heap grew past twice the largest request.
//
// The service therefore links jemalloc as the malloc of every library of the
// process, the ONNX Runtime among them, set up (allocator.cpp) as:
//  - four arenas for blocks under 8 MiB, each thread bound to one (one
//    arena made the inference threads queue for its lock: a page took a
//    fifth longer on 8 threads, short lines under load a sixth), and one
//    arena for all larger blocks, so that a large buffer freed by one thread
//    serves the next run whichever thread allocates it (kept per arena, the
//    strips of two requests at once raised the peak to twice the old one);
//  - free pages never given back on a timer (purging by age faulted in
//    about as many pages as it saved); free neighbours are joined, so a run
//    of a new shape takes what runs of other shapes freed;
//  - no per-thread caches of small blocks, which no release reaches: with
//    one per inference thread they raised the memory at rest by 8 %.
// Sanitizer builds keep the sanitizer's allocator; there these calls do
// what glibc offers.
#pragma once

#include <cstddef>

namespace glyphd {

// True when jemalloc serves malloc with the policy above. Programs that call
// none of these functions run with jemalloc's defaults.
bool setAllocatorPolicy();

// True where freed blocks of every size are kept for the next run (the
// policy above). Elsewhere each large block is mapped afresh, and the
// runtime's memory pattern (one block a run, not one a tensor) is what keeps
// a page from faulting its tensors in several times over.
#if GLYPHD_JEMALLOC
inline constexpr bool kFreedMemoryIsKept = true;
#else
inline constexpr bool kFreedMemoryIsKept = false;
#endif

// Gives every free page that the allocator holds back to the system; what
// is in use stays. Any thread, any time; the next allocations fault their
// pages in again.
void releaseFreeMemory();

// Bytes of free pages the allocator holds for reuse, not yet given back
// (0 where it cannot tell).
size_t freeMemoryHeld();

}  // namespace glyphd
