/*
 * Applies the fixed glibc mmap and trim thresholds through mallopt.
 */
#include "libs/common/allocator.hpp"

#include <malloc.h>

namespace vyr {

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace vyr
