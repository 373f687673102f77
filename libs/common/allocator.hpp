// Process-wide allocator settings, applied once at start-up before any thread runs.
#pragma once

namespace vyr {

// Fixes glibc's mmap threshold (1 MiB) and trim threshold (4 MiB). With the adaptive defaults a
// worker thread's heap top is handed back to the system after each large call (a big message's
// body, parse and answer) and faulted in again by the next one, a few hundred page faults a call;
// with fixed thresholds up to 4 MiB of free memory stays in each arena and blocks of 1 MiB and
// more still go straight to mmap and back.
void tune_allocator();

}  // namespace vyr
