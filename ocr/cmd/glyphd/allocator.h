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
// The service therefore links TCMalloc as the malloc of every library of the
// process, the ONNX Runtime among them: freed spans join their free
// neighbours at once and a request takes the smallest free span that fits,
// so runs of a new shape reuse what runs of other shapes freed. Sanitizer
// builds keep the sanitizer's allocator; there these calls do what glibc
// offers.
#pragma once

#include <cstddef>

namespace glyphd {

// Sets the policy above: freed memory is never given back on the
// allocator's own schedule. Call first thing, before any thread starts.
// True when every setting took.
bool setAllocatorPolicy();

// Gives every free page that the allocator holds back to the system; what
// is in use stays, and so do the small caches of each thread. Any thread,
// any time; the next allocations fault their pages in again.
void releaseFreeMemory();

// Bytes of free memory the allocator holds for reuse, not yet given back
// (0 where it cannot tell).
size_t freeMemoryHeld();

}  // namespace glyphd
