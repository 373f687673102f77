// The desktop shell: one GTK window with a WebKitGTK view showing the embedded page. Nothing outside
// app/shell includes GTK or WebKit; callers hand it plain functions.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/config/app_config.hpp"

namespace vyr::shell {

// One command call from the page: the command name and its argument object as JSON text.
struct InvokeRequest {
  std::string name;
  std::string args_json;
};
// Answers a call exactly once, from any thread: resolved with the reply text (a CommandResponse),
// or rejected with a text.
using Reply = std::function<void(bool resolved, std::string text)>;
using CommandHandler = std::function<void(InvokeRequest, Reply)>;
// The setup hook: runs once on the main thread when the loop is ready, before any command is
// served. An error (the whole line to report) abandons start-up with status 101.
using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;

// A part of the message the reader shows, found by its Content-ID (percent-decoded, as written
// after "cid:"): its type and bytes; absent for anything else. Called off the main thread.
struct InlinePart {
  std::string mime;
  std::string bytes;
};
using InlinePartLookup = std::function<std::optional<InlinePart>(const std::string& content_id)>;

struct ShellOptions {
  AppContext context;
  CommandHandler handler;
  InlinePartLookup inline_part;
  SetupHook setup;
  // Arguments after the program name; vyrmail: URLs among them are deep links.
  std::vector<std::string> args;
};

// Builds the application and runs its event loop; returns the loop's exit code.
// "--automation" among the arguments lets WebKitWebDriver drive the window.
int run_shell(ShellOptions options);

}  // namespace vyr::shell
