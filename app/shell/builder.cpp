#include "app/shell/builder.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/commands/mail_read.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/entry.hpp"
#include "app/setup/setup.hpp"
#include "app/state.hpp"
#include "app/shell/shell.hpp"
#include "app/update/update_bodies.hpp"
#include "app/update/update_install.hpp"
#include "app/shell/startup_trace.hpp"
#include "libs/common/runtime.hpp"

namespace vyr {

void run(int argc, char** argv) {
  shell::startup_mark("module");
  shell::ShellOptions opts;
  for (int i = 1; i < argc; ++i) opts.args.emplace_back(argv[i]);

  // The dispatcher holds the managed states; the mail-center and updater states are registered
  // here (their subsystems fill them in), AppState by the setup hook.
  auto dispatcher = std::make_shared<Dispatcher>();
  dispatcher->manage(update::make_application_update_service());

  // Every command of the page goes to the dispatcher, answered exactly once.
  opts.handler = [dispatcher](shell::InvokeRequest req, shell::Reply reply) {
    dispatcher->invoke_handler(req.name, InvokePayload{InvokePayload::Kind::Json, std::move(req.args_json)},
                               [reply = std::move(reply)](InvokeOutcome o) { reply(o.resolved, std::move(o.text)); });
  };

  // AppState exists once setup has run; until then no message is being read.
  auto reading_state = std::make_shared<std::atomic<AppState*>>(nullptr);
  opts.inline_part = [reading_state](const std::string& content_id) -> std::optional<shell::InlinePart> {
    AppState* state = reading_state->load();
    if (!state) return std::nullopt;
    auto part = commands::reading_part(*state, content_id);
    if (!part) return std::nullopt;
    return shell::InlinePart{std::move(part->mime), std::move(part->bytes)};
  };

  opts.setup = [dispatcher, reading_state](AppHandle& app) -> std::expected<void, std::string> {
    // The shell lives for the process; the handle shares it without owning it.
    std::shared_ptr<AppHandle> handle(&app, [](AppHandle*) {});
    dispatcher->set_app_handle(handle);
    SetupInputs in;
    std::error_code ec;
    in.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    static const AppContext icon_ctx = build_app_context();
    in.icon_rgba = icon_ctx.default_icon_rgba;
    if (const char* v = std::getenv("VYR_ACCOUNT_BASE_URL")) in.account_base_url_env = std::string(v);
    auto state = setup(handle, *dispatcher, in);
    if (!state) return std::unexpected(state.error().line);
    // This version has started: what an update left behind (the previous bundle in its staging
    // folder, the downloaded packages) is no longer needed.
    std::filesystem::path bundle = in.executable.parent_path().parent_path().parent_path();
    if (auto data = app.app_data_dir(); data && bundle.extension() == ".app") {
      Runtime::shared().spawn_blocking([bundle, updates = *data / "updates"] { update::clean_after_update(bundle, updates); });
    }
    // The state lives for the process (the dispatcher holds it).
    reading_state->store(state->get());
    return {};
  };

  opts.context = build_app_context_on_own_thread();
  shell::startup_mark("assets");
  int code = shell::run_shell(std::move(opts));
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace vyr
