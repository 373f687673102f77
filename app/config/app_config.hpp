// The application context compiled into vyr-mail: identity, the one window, the page's content
// security policy, the URL scheme, the window's grant list and the embedded asset table.
// Nothing of it is read from disk at run time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/asset_table.hpp"

namespace vyr {

inline constexpr std::string_view kProductName = "VYR Mail";
inline constexpr std::string_view kMainBinaryName = "vyr-mail";
inline constexpr std::string_view kAppVersion = "0.3.0";
inline constexpr std::string_view kAppIdentifier = "com.brovane.mail";
inline constexpr std::string_view kPackageDescription = "VYR Mail — 本地优先桌面邮箱客户端";
inline constexpr std::string_view kPackageName = "vyr-mail";
inline constexpr std::string_view kUrlScheme = "vyrmail";

// Secure web origins of the maker's services (scheme and host, no path, no trailing "/").
inline constexpr std::string_view kMailCenterOrigin = "https://mail.brovane.com";
inline constexpr std::string_view kApiOrigin = "https://api.brovane.com";
// The built-in production origin of the account service.
inline constexpr std::string_view kAccountServiceOrigin = kApiOrigin;

// The scheme the page is served from and the origin of the IPC channel. The page lives at
// vyr://localhost/; command calls travel through a script message handler of that same origin.
inline constexpr std::string_view kAssetScheme = "vyr";
inline constexpr std::string_view kAppOrigin = "vyr://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The page's policy without the shell's own script hashes (see content_security_policy). The
// mail-body frame inherits it; the frame runs in an opaque origin with a policy of its own, and
// then the engine measures 'self' against that origin, so the frame's one script, the link
// catcher, is also named by its address.
inline constexpr std::string_view kCspBase =
    "default-src 'self'; script-src 'self' vyr://localhost/link-catcher.js; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' cid: data: https:; frame-src 'self'; connect-src 'self' ipc: ";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = kProductName;
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 640;
  bool centered = true;
  bool hidden_title = true;       // overlay title bar: the page draws its own
  int traffic_light_x = 16;       // kept for the record; no window buttons to place on Linux
  int traffic_light_y = 24;
  bool resizable = true;
};

// One grant of the window's list: a shell facility and the operations the page may call on it.
struct Grant {
  std::string_view facility;
  std::vector<std::string_view> operations;
};

struct AppConfig {
  std::string_view product_name = kProductName;
  std::string_view version = kAppVersion;
  std::string_view identifier = kAppIdentifier;
  std::string_view url_scheme = kUrlScheme;
  WindowConfig window;
  std::vector<Grant> grants;  // the grant list of the window "main"
};

struct PackageInfo {
  std::string_view name = kPackageName;
  std::string_view version = kAppVersion;
  std::string_view description = kPackageDescription;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  AssetTable assets;
  // The default window icon: 32 x 32 RGBA pixels (4096 bytes).
  std::span<const unsigned char> default_icon_rgba;
};

// Builds the context; cannot fail on input (it is data compiled into the program).
AppContext build_app_context();

// The policy served with every page: the base, the IPC origin, and the script-src hashes of the
// shell's own injected scripts (base64 SHA-256 as CSP hash sources).
std::string content_security_policy(std::span<const std::string> injected_script_hashes);

// The CSP hash source ("'sha256-...'") of a script text.
std::string csp_script_hash(std::string_view script);

// Whether the window's grant list allows `operation` on `facility` ("window", "minimize").
bool grant_allows(const AppConfig& config, std::string_view window_label, std::string_view facility,
                  std::string_view operation);

}  // namespace vyr
