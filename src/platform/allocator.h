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

}  // namespace quorvel::platform
