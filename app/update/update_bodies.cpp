/*
 * Maps command names to dispatcher bodies that drive the shared update service, and builds the
 * host view and the service they use. Status and cancel answer at once on the caller's thread.
 * Check, download and install are moved to the blocking pool and answer when their job returns.
 * Each body builds a fresh host from the application handle, so exit requests and the data folder
 * go through that handle when one is present.
 */
#include "app/update/update_bodies.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/app_handle.hpp"
#include "app/config/app_config.hpp"
#include "app/update/update_config.hpp"
#include "libs/common/runtime.hpp"
#include "libs/keyring/credential_store.hpp"

namespace vyr::update {
namespace {

CommandResponse status_response(const UpdateStatus& s) { return CommandResponse::success(s.to_json()); }

// The work of a command runs on the blocking pool: it waits on the network and the disk.
template <class F>
void on_blocking_pool(Responder responder, F work) {
  // The responder goes into a shared pointer so the queued task can copy it. When queuing fails,
  // the same responder answers with an error, so the command is answered in either case.
  auto shared = std::make_shared<Responder>(std::move(responder));
  bool queued = Runtime::shared().spawn_blocking([shared, work = std::move(work)]() mutable { shared->resolve(work()); });
  if (!queued) shared->resolve(CommandResponse::failure({"INTERNAL", "runtime stopped"}));
}

}  // namespace

UpdateHost update_host(std::shared_ptr<AppHandle> app) {
  UpdateHost h;
  h.current_version = std::string(kAppVersion);
  h.bundle_identifier = std::string(kAppIdentifier);
  h.app_data_dir = [app]() -> std::expected<std::filesystem::path, std::string> {
    // Without an application handle, the data folder falls back to the default one.
    if (!app) return default_app_data_dir();
    return app->app_data_dir();
  };
  // Reports false without a handle, which leaves restart_after_install to fall back to exit_now.
  h.request_exit = [app](int code) { return app && app->request_exit(code); };
  h.exit_now = [] {
    // Flushes every C stream before the process ends with status 0.
    std::fflush(nullptr);
    std::exit(0);
  };
  return h;
}

std::shared_ptr<UpdateService> make_application_update_service() {
  auto config = std::make_shared<UpdateConfig>(default_update_config());
  config->read_credential = [](std::string_view service, std::string_view account)
      -> std::expected<std::optional<std::string>, std::string> {
    // Each read opens the credential store anew. Open and read errors are returned as their
    // message text, and an absent item as an empty optional.
    auto store = keyring::open_credential_store();
    if (!store) return std::unexpected(store.error().message);
    auto value = (*store)->get(service, account);
    if (!value) return std::unexpected(value.error().message);
    return *value;
  };
  return std::make_shared<UpdateService>(std::shared_ptr<const UpdateConfig>(std::move(config)));
}

std::optional<CommandBody> update_command_body(std::string_view command) {
  if (command == "update_status") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(status_response(a.update_service->update_status(update_host(a.app))));
    });
  }
  if (command == "update_cancel") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      a.update_service->update_cancel();
      r.resolve(CommandResponse::success(nullptr));
    });
  }
  if (command == "update_check") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      on_blocking_pool(std::move(r), [service = a.update_service, host = update_host(a.app)] {
        return status_response(service->update_check(host));
      });
    });
  }
  if (command == "update_download") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      on_blocking_pool(std::move(r), [service = a.update_service, host = update_host(a.app)] {
        return status_response(service->update_download(host));
      });
    });
  }
  if (command == "update_install") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      on_blocking_pool(std::move(r), [service = a.update_service, host = update_host(a.app)] {
        auto result = service->update_install(host);
        // An install that cannot run returns the error code as the failure code, with an empty
        // message.
        if (!result) return CommandResponse::failure({std::string(result.error()), ""});
        return status_response(*result);
      });
    });
  }
  // Any other name is not an update command.
  return std::nullopt;
}

}  // namespace vyr::update
