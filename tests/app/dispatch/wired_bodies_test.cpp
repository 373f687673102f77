// Built bodies of other modules reached through the dispatcher: their arguments arrive as read.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"

namespace vyr {
namespace {

TEST(WiredBodies, NetworkSettingsSaveAndGetThroughTheDispatcher) {
  test::Harness h;
  test::StoreFile file;
  h.dispatcher.manage(std::make_shared<AppState>(file.take()));
  EXPECT_EQ(h.call("network_settings_get").text, R"({"ok":true,"data":{"proxyUrl":""}})");
  // The array form of the record, with white space to trim.
  EXPECT_EQ(h.call("network_settings_save", R"({"settings":["  http://proxy.lan:3128 "]})").text,
            R"({"ok":true,"data":{"proxyUrl":"http://proxy.lan:3128"}})");
  EXPECT_EQ(h.call("network_settings_get").text, R"({"ok":true,"data":{"proxyUrl":"http://proxy.lan:3128"}})");
  EXPECT_EQ(h.call("network_settings_save", R"({"settings":{"proxyUrl":"http://user:pw@proxy.lan:3128"}})").text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"Enter an HTTP CONNECT proxy URL without credentials"}})");
  EXPECT_EQ(h.call("network_settings_save", R"({"settings":{"proxyUrl":""}})").text,
            R"({"ok":true,"data":{"proxyUrl":""}})");
}

}  // namespace
}  // namespace vyr
