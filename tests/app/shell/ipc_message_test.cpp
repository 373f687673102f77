#include "app/shell/ipc_message.hpp"

#include <gtest/gtest.h>

using vyr::shell::parse_ipc_message;
using vyr::shell::split_plugin_call;

TEST(IpcMessage, AcceptsTheBridgeShapeOnly) {
  const std::string tok = "0123456789abcdef";
  auto ok = parse_ipc_message(R"({"token":"0123456789abcdef","cmd":"mail_list","args":"{\"limit\":5}"})", tok);
  ASSERT_TRUE(ok.has_value()) << ok.error();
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
      {R"({"token":"0123456789abcdef","cmd":"","args":"{}"})", "invalid command name"},
      {R"({"token":"0123456789abcdef","cmd":"a b","args":"{}"})", "invalid command name"},
      {R"({"token":"0123456789abcdef","cmd":"ping","args":"[1]"})", "command arguments must be a JSON object"},
      {R"({"token":"0123456789abcdef","cmd":"ping","args":"{"})", "command arguments must be a JSON object"},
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
