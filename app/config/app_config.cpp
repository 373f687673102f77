/*
 * Builds the compiled-in application context, produces the page's content security policy and
 * answers grant checks. build_app_context fills in the grant list, the asset table and an icon
 * drawn in code. content_security_policy starts from the base text, appends the IPC origin and
 * splices in the script hashes that csp_script_hash computes from script text. grant_allows looks
 * up an operation in the grant list of the one configured window. A weak embedded_ui_assets
 * supplies an empty table when no generated table is linked.
 */
#include "app/config/app_config.hpp"

#include <array>
#include <cmath>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vyr {
namespace {

// Each entry names a facility and its operations. grant_allows matches both as exact strings, so
// any operation not listed here is refused.
std::vector<Grant> main_window_grants() {
  return {
      {"app", {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
               "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "get", "items",
                "text", "set_text", "set_icon", "set_accelerator", "set_checked", "set_enabled", "is_checked",
                "is_enabled", "popup", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu",
                "set_as_help_menu"}},
      {"notification", {"request_permission", "is_permission_granted", "permission_state", "notify", "show",
                        "batch", "cancel", "get_pending", "get_active", "remove_active", "create_channel",
                        "delete_channel", "list_channels", "register_action_types", "register_listener",
                        "remove_listener"}},
      {"path", {"resolve", "resolve_directory", "normalize", "join", "dirname", "extname", "basename",
                "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_title",
                "set_tooltip", "set_visible", "set_show_menu_on_left_click", "set_temp_dir_path"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                  "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                  "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                  "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
                  "available_monitors", "monitor_from_point", "cursor_position", "activity_name",
                  "scene_identifier", "drag_region_toggle_maximize", "close", "minimize", "start_dragging",
                  "toggle_maximize"}},
      {"dialog", {"message", "open", "save"}},
      {"deep-link", {"get_current"}},
  };
}

// The default window icon: a rounded blue tile with a white envelope outline, 32 x 32 RGBA.
const std::array<unsigned char, 32 * 32 * 4>& default_icon() {
  // The pixels are computed once, on the first call, into a static. The returned reference and the
  // span stored in the context therefore stay valid for the life of the program.
  static const auto pixels = [] {
    std::array<unsigned char, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        unsigned char* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
        // Rounded corners of radius 6.
        int cx = x < 6 ? 6 : (x > 25 ? 25 : x);
        int cy = y < 6 ? 6 : (y > 25 ? 25 : y);
        // Clamping x and y into 6..25 finds the nearest point of the inner square, and d is the
        // distance to it. Pixel (0,0) clamps to (6,6), so d is about 8.49, which is more than 6,
        // and the pixel stays transparent.
        double d = std::hypot(x - cx, y - cy);
        // px was value-initialised, so a skipped pixel keeps alpha 0.
        if (d > 6.0) continue;  // transparent
        p[0] = 0x25; p[1] = 0x63; p[2] = 0xeb; p[3] = 0xff;
        // The envelope spans x 7..24 and y 10..22. The flap is two diagonals running down from the
        // top corners, from (7,10) to (14,17) and from (24,10) to (17,17).
        bool inside = x >= 7 && x <= 24 && y >= 10 && y <= 22;
        bool border = inside && (x == 7 || x == 24 || y == 10 || y == 22);
        bool flap = inside && y <= 17 && (x - 7 == y - 10 || 24 - x == y - 10);
        if (border || flap) { p[0] = p[1] = p[2] = 0xff; }
      }
    }
    return px;
  }();
  return pixels;
}

}  // namespace

AppContext build_app_context() {
  AppContext ctx;
  ctx.config.grants = main_window_grants();
  ctx.assets = embedded_ui_assets();
  // The span refers to the static pixel array, which outlives the context.
  ctx.default_icon_rgba = default_icon();
  return ctx;
}

std::string csp_script_hash(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 of a 32-byte digest takes 4 * 11 = 44 characters, plus the NUL that EVP_EncodeBlock
  // writes after them.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  // n counts the encoded characters without the NUL, so the result is 'sha256-' followed by 44
  // characters, all wrapped in single quotes.
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string content_security_policy(std::span<const std::string> injected_script_hashes) {
  std::string csp(kCspBase);
  // The base ends with "connect-src 'self' ipc: ", so the IPC origin becomes the last source of
  // connect-src.
  csp += kIpcOrigin;
  if (!injected_script_hashes.empty()) {
    // The hashes join script-src, which the base states as "script-src 'self'".
    const std::string_view key = "script-src 'self'";
    auto pos = csp.find(key);
    std::string extra;
    for (const auto& h : injected_script_hashes) extra += " " + h;
    csp.insert(pos + key.size(), extra);
  }
  return csp;
}

bool grant_allows(const AppConfig& config, std::string_view window_label, std::string_view facility,
                  std::string_view operation) {
  if (window_label != config.window.label) return false;  // a second window has no grants
  // Every entry is scanned, so several grants for one facility are all searched, and the first
  // matching operation allows the call.
  for (const auto& g : config.grants) {
    if (g.facility != facility) continue;
    for (auto op : g.operations) {
      if (op == operation) return true;
    }
  }
  return false;
}

}  // namespace vyr

namespace vyr {
// Without the generated page table linked in (unit tests), the table is empty.
__attribute__((weak)) AssetTable embedded_ui_assets() { return AssetTable{}; }
}  // namespace vyr
