#include "app/shell/builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/entry.hpp"
#include "app/shell/shell.hpp"

namespace vyr {

void run(int argc, char** argv) {
  shell::ShellOptions opts;
  for (int i = 1; i < argc; ++i) opts.args.emplace_back(argv[i]);
  opts.handler = [](shell::InvokeRequest req, shell::Reply reply) {
    if (req.name == "ping") {
      reply(true, R"({"ok":true,"data":"pong"})");
      return;
    }
    reply(false, "unknown command: " + req.name);
  };
  opts.setup = [](AppHandle&) -> std::expected<void, std::string> { return {}; };
  opts.context = build_app_context_on_own_thread();
  int code = shell::run_shell(std::move(opts));
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace vyr
