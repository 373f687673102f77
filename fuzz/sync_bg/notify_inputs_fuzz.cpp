// Stored notification cursors, mail-center dates and sender texts: never crash, and a cursor
// update that succeeds always leaves a cursor that reads back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/sync/center_poll.hpp"
#include "app/sync/new_mail.hpp"
#include "app/sync/notify_cursor.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace {

vyr::store::Connection& store() {
  static vyr::store::Connection conn = [] {
    static const auto dir = std::filesystem::temp_directory_path() / ("vyr-fuzz-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The scratch folder goes with the process (after the store, which closes first).
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    auto c = vyr::store::open_store((dir / "store.db").string());
    if (!c) std::abort();
    return std::move(*c);
  }();
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vyr::sync::parse_rfc3339_millis(text);
  (void)vyr::sync::extract_angle_address(text);
  (void)vyr::sync::parse_notify_cursor(text);

  auto& conn = store();
  if (!vyr::store::put_setting(conn, "mail-notify:v1:fuzz", text)) return 0;
  std::vector<vyr::sync::CursorArrival> arrivals{{"a", 5, true}, {std::string(text.substr(0, 16)), 7, true}};
  auto r = vyr::sync::update_notify_cursor(conn, "fuzz", arrivals);
  if (!r) return 0;  // the store's own failures (text that is not UTF-8)
  auto stored = vyr::store::get_setting(conn, "mail-notify:v1:fuzz");
  if (!stored || !*stored || !vyr::sync::parse_notify_cursor(**stored)) std::abort();
  return 0;
}
