/*
 * Validates one message posted by the page's bridge and pulls out the parts the dispatcher needs.
 * parse_ipc_message reads the outer object and checks the token in constant time. It then checks
 * the id and command-name alphabets, and finally requires the args text to read as a JSON object.
 * split_plugin_call then works on the command name, and read_event_emit on the argument text of an
 * event emit.
 */
#include "app/shell/ipc_message.hpp"

#include <openssl/crypto.h>

#include "libs/common/json.hpp"

namespace vyr::shell {

std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view text, std::string_view token) {
  auto read = json::read(text);
  // Every shape failure gives the same text, so the reply does not say which member was wrong.
  if (!read || !read->is_object()) return std::unexpected(std::string("invalid IPC message"));
  const json::Value& doc = *read;
  auto tok = doc.find("token");
  auto cmd = doc.find("cmd");
  auto args = doc.find("args");
  if (tok == doc.end() || !tok->is_string() || cmd == doc.end() || !cmd->is_string() || args == doc.end() ||
      !args->is_string()) {
    return std::unexpected(std::string("invalid IPC message"));
  }
  const auto& t = tok->get_ref<const std::string&>();
  // Only the bridge injected into the application's top frame knows the token.
  if (t.size() != token.size() || CRYPTO_memcmp(t.data(), token.data(), t.size()) != 0) {
    return std::unexpected(std::string("IPC refused outside the application page"));
  }
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_string()) return std::unexpected(std::string("invalid IPC message"));
  const auto& call = id->get_ref<const std::string&>();
  // The id must be 1 to 64 characters from the set checked below, e.g. "k3x9-12" passes and "a b"
  // fails on the space.
  if (call.empty() || call.size() > 64) return std::unexpected(std::string("invalid IPC message"));
  for (unsigned char c : call) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(std::string("invalid IPC message"));
  }
  const auto& name = cmd->get_ref<const std::string&>();
  // Names may also contain ':' and '|', so "plugin:event|emit" passes; the limit is 128
  // characters.
  if (name.empty() || name.size() > 128) return std::unexpected(std::string("invalid command name"));
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '|' || c == '-';
    if (!ok) return std::unexpected(std::string("invalid command name"));
  }
  const auto& a = args->get_ref<const std::string&>();
  // The args text is read only to prove it is an object; the message keeps the page's own text
  // `a`, not a rewritten one.
  auto parsed = json::read(a);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(std::string("command arguments must be a JSON object"));
  }
  return IpcMessage{call, name, a};
}

PluginCall split_plugin_call(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  // A command without the prefix returns an empty facility, which marks it as not a plugin call.
  if (!cmd.starts_with(prefix)) return {};
  cmd.remove_prefix(prefix.size());
  auto bar = cmd.find('|');
  // A malformed plugin call returns facility "?", e.g. "plugin:|emit" and "plugin:event|" both
  // give {"?", ""}. The first '|' splits, so "plugin:a|b|c" gives facility "a" and operation
  // "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return {"?", ""};
  return {std::string(cmd.substr(0, bar)), std::string(cmd.substr(bar + 1))};
}

std::expected<EventEmit, std::string> read_event_emit(std::string_view args_json) {
  auto args = json::read(args_json);
  // Unreadable text, a non-object and a missing or non-string event all fail with the same text.
  if (!args || !args->is_object()) return std::unexpected(std::string("event name required"));
  auto ev = args->find("event");
  if (ev == args->end() || !ev->is_string()) return std::unexpected(std::string("event name required"));
  auto p = args->find("payload");
  return EventEmit{ev->get<std::string>(), p == args->end() ? std::string("null") : json::write(*p)};
}

}  // namespace vyr::shell
