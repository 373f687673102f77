#include "app/shell/ipc_message.hpp"

#include <gtest/gtest.h>

using vyr::shell::parse_ipc_message;
using vyr::shell::read_event_emit;
using vyr::shell::split_plugin_call;

TEST(IpcMessage, AcceptsTheBridgeShapeOnly) {
  const std::string tok = "0123456789abcdef";
  auto ok = parse_ipc_message(R"({"token":"0123456789abcdef","id":"k3x9-12","cmd":"mail_list","args":"{\"limit\":5}"})", tok);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->id, "k3x9-12");
  EXPECT_EQ(ok->cmd, "mail_list");
  EXPECT_EQ(ok->args_json, R"({"limit":5})");  // handed on verbatim for the strict reader

  struct Case { const char* text; const char* want; };
  const Case bad[] = {
      {"not json", "invalid IPC message"},
      {"[]", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","cmd":"ping"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","cmd":5,"args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","cmd":"ping","args":{}})", "invalid IPC message"},
      {R"({"token":"wrong-token-value","cmd":"ping","args":"{}"})", "IPC refused outside the application page"},
      {R"({"token":"0123456789abcde","cmd":"ping","args":"{}"})", "IPC refused outside the application page"},
      {R"({"cmd":"ping","args":"{}"})", "invalid IPC message"},
      // A right token and no usable call id: the answer could not find its way back.
      {R"({"token":"0123456789abcdef","cmd":"ping","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":7,"cmd":"ping","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":"","cmd":"ping","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":"a'b","cmd":"ping","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":"x ","cmd":"ping","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":"c1","cmd":"","args":"{}"})", "invalid command name"},
      {R"({"token":"0123456789abcdef","id":"c1","cmd":"a b","args":"{}"})", "invalid command name"},
      {R"({"token":"0123456789abcdef","id":"c1","cmd":"ping","args":"[1]"})", "command arguments must be a JSON object"},
      {R"({"token":"0123456789abcdef","id":"c1","cmd":"ping","args":"{"})", "command arguments must be a JSON object"},
  };
  for (const auto& c : bad) {
    auto r = parse_ipc_message(c.text, tok);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(IpcMessage, PluginCallsAreSplitFromCommands) {
  auto w = split_plugin_call("plugin:window|minimize");
  EXPECT_EQ(w.facility, "window");
  EXPECT_EQ(w.operation, "minimize");
  EXPECT_TRUE(split_plugin_call("mail_list").facility.empty());
  EXPECT_EQ(split_plugin_call("plugin:window").facility, "?");  // malformed: never a command name
  EXPECT_EQ(split_plugin_call("plugin:|x").facility, "?");
}

// A hostile page cannot make two readers see different values: repeated members and deep nesting
// are refused before anything is dispatched.
TEST(IpcMessage, HostileMessagesAreRefused) {
  const std::string tok = "0123456789abcdef";
  const std::string deep_args = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_message = R"({"token":"0123456789abcdef","id":"c1","cmd":"ping","args":")";
  deep_message += "{\\\"a\\\":" + std::string(200, '[') + std::string(200, ']') + "}\"}";
  struct Case {
    std::string text;
    const char* want;
  };
  const Case bad[] = {
      // The last "token" is the right one; a lenient reader would accept it.
      {R"({"token":"wrong-token-value","cmd":"ping","args":"{}","token":"0123456789abcdef"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","cmd":"ping","cmd":"plugin:window|close","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":"c1","id":"c2","cmd":"ping","args":"{}"})", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":"c1","cmd":"ping","args":"{\"id\":1,\"id\":2}"})",
       "command arguments must be a JSON object"},
      {deep_message, "command arguments must be a JSON object"},
      {"{\"token\":\"0123456789abcdef\",\"cmd\":\"ping\",\"args\":\"{}\",\"x\":" + deep_args + "}",
       "invalid IPC message"},
      {R"({"token":"0123456789abcdef","cmd":"ping","args":"{}"} trailing)", "invalid IPC message"},
      {R"({"token":"0123456789abcdef","id":")" + std::string(65, 'a') + R"(","cmd":"ping","args":"{}"})",
       "invalid IPC message"},
  };
  for (const auto& c : bad) {
    auto r = parse_ipc_message(c.text, tok);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 120);
    EXPECT_EQ(r.error(), c.want) << c.text.substr(0, 120);
  }
}

TEST(IpcMessage, EventEmitArgumentsAreReadStrictly) {
  auto ok = read_event_emit(R"({"event":"mail-opened","payload":{"b":[1,2],"a":"x"}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->event, "mail-opened");
  EXPECT_EQ(ok->payload_json, R"({"a":"x","b":[1,2]})");
  auto bare = read_event_emit(R"({"event":"ping"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->payload_json, "null");

  const std::string bad[] = {
      R"({"payload":1})",
      R"({"event":5})",
      R"({"event":"a","event":"b"})",
      R"({"event":"a","payload":1,"payload":2})",
      "{\"event\":\"a\",\"payload\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
      "[]",
      "",
  };
  for (const auto& text : bad) {
    auto r = read_event_emit(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 80);
    EXPECT_EQ(r.error(), "event name required");
  }
}
