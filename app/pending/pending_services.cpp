#include "app/pending/pending_services.hpp"

#include <filesystem>
#include <system_error>

#include "app/sync/background_sync.hpp"

namespace vyr {

PendingServices& pending_services() {
  static PendingServices table = [] {
    PendingServices p;
    // Until the assistant layer exists its host install only prepares the private directory.
    p.install_assistant_host = [](const std::filesystem::path& data_dir, std::string_view,
                                  const std::filesystem::path&) -> std::expected<void, std::string> {
      std::error_code ec;
      auto dir = data_dir / "ai-execution";
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected("INTERNAL: " + ec.message());
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
      return {};
    };
    auto idle = [](std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) -> asio::awaitable<void> { co_return; };
    p.reminder_ticker = idle;
    p.center_notification_loop = idle;
    p.sync_supervisor_loop = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) -> asio::awaitable<void> {
      co_await sync::sync_supervisor_loop(sync::application_background_context(std::move(app), std::move(state)));
    };
    p.restore_ai_settings = [](AppState&) -> std::size_t { return 0; };
    return p;
  }();
  return table;
}

}  // namespace vyr
