/*
 * Checks the embedded asset table and the app configuration helpers. AssetTable serves
 * Brotli-compressed entries by exact request path, and it must refuse corrupted streams and
 * entries whose declared size disagrees with their stream. mime_type_for_path picks a media type
 * from the extension, ignoring case. The config tests pin the exact content security policy text,
 * the script hash format, the main window's geometry and the per-window grant table. The local
 * compress helper builds the fixtures the table is fed.
 */
#include "app/assets/asset_table.hpp"
#include "app/config/app_config.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <vector>

namespace {

// Sizes the buffer from BrotliEncoderMaxCompressedSize plus slack, passes its capacity in n at
// quality 5 with the default window, then shrinks the buffer to the byte count the encoder writes
// back into n.
std::vector<unsigned char> compress(const std::string& s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

}  // namespace

TEST(AssetTable, LoadsDecompressedAssetsAndRefusesDamagedOnes) {
  // The page's uncompressed length is the size each entry below declares as its fourth field.
  const std::string page = "<!doctype html><title>VYR Mail</title>" + std::string(5000, 'x');
  auto good = compress(page);
  auto damaged = good;
  // XOR with 0x5a always changes the byte, since x ^ 0x5a never equals x, so this entry's stream
  // no longer matches the page and load must refuse it.
  damaged[damaged.size() / 2] ^= 0x5a;
  const vyr::AssetEntry entries[] = {
      {"/index.html", good.data(), good.size(), page.size()},
      {"/damaged.js", damaged.data(), damaged.size(), page.size()},
      // Claims a smaller size than its stream holds: refused, never allocated without bound.
      {"/liar.css", good.data(), good.size(), 10},
  };
  // Entries point into good and damaged, and both vectors stay alive until the end of the test.
  vyr::AssetTable table(entries);
  auto r = table.load("/index.html");
  // On failure the table's reason text from r.error() is printed with the assertion.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, page);
  EXPECT_FALSE(table.load("/missing.js").has_value());
  EXPECT_FALSE(table.load("/damaged.js").has_value());
  EXPECT_FALSE(table.load("/liar.css").has_value());
  EXPECT_FALSE(table.load("index.html").has_value());  // keys are exact request paths
}

TEST(AssetTable, MediaTypesByExtension) {
  EXPECT_EQ(vyr::mime_type_for_path("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(vyr::mime_type_for_path("/assets/index-AB12cd34.js"), "text/javascript; charset=utf-8");
  // The upper-case .CSS still maps to CSS, so the extension comparison must ignore case.
  EXPECT_EQ(vyr::mime_type_for_path("/assets/index-AB12cd34.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(vyr::mime_type_for_path("/assets/logo.png"), "image/png");
  // The dot in the directory name must not count as an extension: only the final segment, which
  // has none, decides.
  EXPECT_EQ(vyr::mime_type_for_path("/assets.d/noext"), "application/octet-stream");
  EXPECT_EQ(vyr::mime_type_for_path("/link-catcher.js"), "text/javascript; charset=utf-8");
}

TEST(AppConfig, PolicyAdmitsOnlyTheShellsOwnScriptsByHash) {
  // SHA-256 of "abc" in base64 (independent value: RFC test vector ba7816bf...).
  EXPECT_EQ(vyr::csp_script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The hashes are inserted verbatim and space-separated, in the given order, between script-src
  // 'self' and the link-catcher URL.
  const std::string hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(vyr::content_security_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' vyr://localhost/link-catcher.js; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' cid: data: https:; frame-src 'self'; connect-src 'self' ipc: ipc://localhost");
  // With no hashes the script-src list closes up to a single space, leaving no empty slot.
  EXPECT_EQ(vyr::content_security_policy({}),
            "default-src 'self'; script-src 'self' vyr://localhost/link-catcher.js; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' cid: data: https:; frame-src 'self'; connect-src 'self' ipc: ipc://localhost");
}

TEST(AppConfig, WindowAndGrantsOfTheMainWindow) {
  // The default icon is RGBA at 4 bytes per pixel, so 4096 bytes hold 1024 pixels.
  vyr::AppContext ctx = vyr::build_app_context();
  const auto& w = ctx.config.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "VYR Mail");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(960, 640));
  EXPECT_EQ(ctx.config.identifier, "com.brovane.mail");
  EXPECT_EQ(ctx.default_icon_rgba.size(), 4096u);
  // Each case names a window label, a facility and an operation; grant_allows must allow the
  // granted window and event operations and refuse the others listed, such as set_size.
  struct Case { const char* window; const char* facility; const char* op; bool allowed; };
  const Case cases[] = {
      {"main", "window", "minimize", true},
      {"main", "window", "toggle_maximize", true},
      {"main", "window", "start_dragging", true},
      {"main", "window", "close", true},
      {"main", "event", "listen", true},
      {"main", "window", "set_size", false},
      {"main", "window", "create", false},
      {"main", "webview", "create_webview", false},
      {"main", "opener", "open_url", false},
      {"other", "window", "minimize", false},  // a second window has no grants
  };
  for (const auto& c : cases) {
    // The streamed text labels a failing case as window, then facility.op.
    EXPECT_EQ(vyr::grant_allows(ctx.config, c.window, c.facility, c.op), c.allowed)
        << c.window << " " << c.facility << "." << c.op;
  }
}
