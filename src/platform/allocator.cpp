/*
 * Thin calls into glibc's malloc tuning interface; neither passes on the call's result.
 */
#include "platform/allocator.h"

#include <malloc.h>

namespace quorvel::platform {

void fix_allocator_mmap_threshold(std::size_t bytes) { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void release_free_heap_memory() { ::malloc_trim(0); }

}  // namespace quorvel::platform
