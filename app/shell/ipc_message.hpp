// Parsing of one message posted by the page's bridge: {"token", "id", "cmd", "args"} where id names
// the call (its answer may come back later, by that name) and args is the argument object as JSON
// text. Kept free of GTK so it is testable on its own. Every JSON text from
// the page is read with the strict reader (libs/common/json.hpp): duplicate members are refused and
// nesting is capped, so no two readers can see different values in one message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vyr::shell {

struct IpcMessage {
  std::string id;  // 1 to 64 of A-Z, a-z, 0-9, "-" and "_"
  std::string cmd;
  std::string args_json;
};

// Checks the shape, the bridge token, the call id and the command name; the argument text must be a JSON
// object (its members are checked by the dispatcher).
std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view text, std::string_view token);

// A shell facility call "plugin:<facility>|<operation>"; empty facility when `cmd` is not one.
struct PluginCall {
  std::string facility;
  std::string operation;
};
PluginCall split_plugin_call(std::string_view cmd);

// The arguments of "plugin:event|emit" and "emit_to": {"event": <string>, "payload": <any>}.
// `payload_json` is the payload written compactly, "null" when absent. Fails with "event name
// required" when the arguments do not read or name no event.
struct EventEmit {
  std::string event;
  std::string payload_json;
};
std::expected<EventEmit, std::string> read_event_emit(std::string_view args_json);

}  // namespace vyr::shell
