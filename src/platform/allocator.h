// The C library allocator's handling of large blocks, set once at start-up.
#pragma once

#include <cstddef>

namespace quorvel::platform {

// glibc raises its mmap threshold to the size of every large block freed,
// so from the first freed checkpoint buffer on (seconds of samples, several
// megabytes each) such buffers are carved from the heaps of whichever
// threads ran them, where their pages stay resident after the free and the
// process grows over a long recording. A fixed threshold keeps blocks of at
// least `bytes` in mappings of their own, returned at their free.
void fix_allocator_mmap_threshold(std::size_t bytes = 128 * 1024);

// Gives the pages of free heap memory back to the system. At a free glibc
// returns only the end of a heap; free blocks below a block still in use
// keep their pages resident, and worker threads that allocate and free at
// different moments leave such holes in their heaps, so a process running
// for hours grows with nothing more in use. Walks every heap: call it at a
// quiet moment (a checkpoint), not per operation.
void release_free_heap_memory();

}  // namespace quorvel::platform
