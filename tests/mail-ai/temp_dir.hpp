// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <set>

namespace vyr::corehost::testing {

namespace fs = std::filesystem;

namespace detail {

// Folders not removed yet. A folder whose owner is still held when the process ends (a job of the
// shared runtime that had not let go of the test's state) is removed at exit.
struct LiveTempDirs {
  std::mutex mu;
  std::set<fs::path> paths;
};

inline LiveTempDirs& live_temp_dirs() {
  static LiveTempDirs* dirs = [] {
    auto* d = new LiveTempDirs();  // never destroyed: the exit handler below still reads it
    std::atexit([] {
      auto& all = live_temp_dirs();
      std::lock_guard lock(all.mu);
      std::error_code ec;
      for (const auto& p : all.paths) fs::remove_all(p, ec);
      all.paths.clear();
    });
    return d;
  }();
  return *dirs;
}

}  // namespace detail

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vyr-host-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    auto& live = detail::live_temp_dirs();
    std::lock_guard lock(live.mu);
    live.paths.insert(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    auto& live = detail::live_temp_dirs();
    std::lock_guard lock(live.mu);
    live.paths.erase(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace vyr::corehost::testing
