// Start-up marks for the start-up bench: with VYR_STARTUP_TRACE naming a file, each mark appends
// "<name> <CLOCK_MONOTONIC in ns>" to it (the bench reads the same clock). Without it, nothing.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vyr::shell {

// Writes a mark `ms_before` milliseconds before now (for times the page measured itself).
inline void startup_mark_before(const char* name, double ms_before);

inline void startup_mark(const char* name) { startup_mark_before(name, 0); }

inline void startup_mark_before(const char* name, double ms_before) {
  static std::mutex mu;
  static std::FILE* out = [] {
    const char* path = std::getenv("VYR_STARTUP_TRACE");
    return path != nullptr && *path != '\0' ? std::fopen(path, "ae") : nullptr;
  }();
  if (out == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::lock_guard lk(mu);
  const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec -
                       static_cast<long long>(ms_before * 1e6);
  std::fprintf(out, "%s %lld\n", name, ns);
  std::fflush(out);
}

}  // namespace vyr::shell
