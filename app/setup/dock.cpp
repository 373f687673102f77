/*
 * Carries out the icon step. A path component "Contents" counts as running from a bundle and ends
 * the step silently. When called off the main thread, or with an icon other than 32 x 32 x 4 =
 * 4096 bytes, a line goes to the diagnostics file; otherwise set_icon receives the bytes.
 */
#include "app/setup/dock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vyr {

void dock_diag_log(std::string_view text, const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line(text);
  line.push_back('\n');
  // A short or failed write is ignored, like a failed open.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

bool runs_from_bundle(const std::filesystem::path& executable) {
  for (const auto& part : executable) {
    if (part == "Contents") return true;
  }
  return false;
}

void set_dock_icon(const std::filesystem::path& executable, bool on_main_thread, std::span<const unsigned char> rgba,
                   const std::function<void(std::span<const unsigned char>)>& set_icon, const char* diag_path) {
  if (runs_from_bundle(executable)) return;
  if (!on_main_thread) {
    dock_diag_log("[dock] 非主线程，跳过 Dock 图标设置", diag_path);
    return;
  }
  if (rgba.size() != 32 * 32 * 4) {
    dock_diag_log("[dock] 图标解析失败（icns 无效或资源缺失）", diag_path);
    return;
  }
  set_icon(rgba);
}

}  // namespace vyr
