// Parsing of one message posted by the page's bridge: {"token", "cmd", "args"} where args is the
// argument object as JSON text. Kept free of GTK so it is testable on its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vyr::shell {

struct IpcMessage {
  std::string cmd;
  std::string args_json;
};

// Checks the shape, the bridge token and the command name; the argument text must be a JSON
// object (its members are checked by the dispatcher).
std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view text, std::string_view token);

// A shell facility call "plugin:<facility>|<operation>"; empty facility when `cmd` is not one.
struct PluginCall {
  std::string facility;
  std::string operation;
};
PluginCall split_plugin_call(std::string_view cmd);

}  // namespace vyr::shell
