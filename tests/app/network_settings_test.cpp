#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/network_settings.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr {
namespace {

namespace fs = std::filesystem;

class NetworkSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vyr-netset-" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto conn = store::open_store((dir_ / "vyr-mail.db").string());
    ASSERT_TRUE(conn.has_value());
    store_.emplace(std::move(*conn));
    net::set_network_proxy(std::nullopt);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
    net::set_network_proxy(std::nullopt);
  }
  void put(std::string_view value) {
    auto [g, m] = store_->lock();
    ASSERT_TRUE(store::put_setting(*g, kNetworkProxyKey, value).has_value());
  }
  std::optional<std::string> stored() {
    auto [g, m] = store_->lock();
    return *store::get_setting(*g, kNetworkProxyKey);
  }
  std::expected<void, AppError> apply() {
    auto [g, m] = store_->lock();
    return apply_stored_network_settings(*g);
  }

  fs::path dir_;
  std::optional<MarkedMutex<store::Connection>> store_;
};

TEST_F(NetworkSettings, StoredFormsAtStartUp) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> proxy_host;  // installed proxy, none = no proxy
    const char* error_code;                 // or the failure
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {R"({"proxyUrl":""})", std::nullopt, nullptr},
      {R"({"proxyUrl":"http://proxy.lan:3128"})", "proxy.lan", nullptr},
      {R"( ["http://array.lan:8080"] )", "array.lan", nullptr},
      {R"({"other":1,"proxyUrl":"http://extra.lan","other":2})", "extra.lan", nullptr},
      {R"({"proxyUrl":"http://a.lan","proxyUrl":"http://b.lan"})", std::nullopt, "INTERNAL"},
      {R"({"proxyUrl":5})", std::nullopt, "INTERNAL"},
      {R"({})", std::nullopt, "INTERNAL"},
      {R"(["http://a.lan","http://b.lan"])", std::nullopt, "INTERNAL"},
      {R"([])", std::nullopt, "INTERNAL"},
      {R"("http://a.lan")", std::nullopt, "INTERNAL"},
      {R"({"proxyUrl":"http://a.lan"} x)", std::nullopt, "INTERNAL"},
      {"", std::nullopt, "INTERNAL"},
      {R"({"proxyUrl":"http://user:pw@a.lan:3128"})", std::nullopt, "INVALID_ARGUMENT"},
      {R"({"proxyUrl":"socks5://a.lan"})", std::nullopt, "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    {
      auto [g, m] = store_->lock();
      ASSERT_TRUE(store::delete_setting(*g, kNetworkProxyKey).has_value());
    }
    if (c.stored) put(*c.stored);
    net::set_network_proxy(std::nullopt);
    auto r = apply();
    if (c.error_code) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.error_code);
      EXPECT_EQ(r.error().message, std::string(c.error_code) == "INTERNAL"
                                       ? "Could not read or save network settings"
                                       : "Enter an HTTP CONNECT proxy URL without credentials");
      EXPECT_FALSE(net::current_proxy().has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto proxy = net::current_proxy();
    EXPECT_EQ(proxy.has_value(), c.proxy_host.has_value());
    if (proxy && c.proxy_host) {
      EXPECT_EQ(proxy->host, *c.proxy_host);
    }
    if (!c.proxy_host) {
      EXPECT_EQ(net::current_route(true).error().kind(), MailErrorKind::MailProxyNotConfigured);
    }
  }
}

TEST_F(NetworkSettings, GetAnswersStoredTextOrEmpty) {
  EXPECT_EQ(network_settings_get(*store_).to_json(), R"({"ok":true,"data":{"proxyUrl":""}})");
  put(R"(["http://Typed.Lan:3128/"])");
  EXPECT_EQ(network_settings_get(*store_).to_json(), R"({"ok":true,"data":{"proxyUrl":"http://Typed.Lan:3128/"}})");
  put(R"({"proxyUrl":1})");
  EXPECT_EQ(network_settings_get(*store_).to_json(),
            R"({"ok":false,"error":{"code":"INTERNAL","message":"Could not read or save network settings"}})");
}

TEST_F(NetworkSettings, SaveTrimsStoresAsTypedAndInstalls) {
  const auto g0 = net::route_generation();
  auto r = network_settings_save(*store_, ProxySettings{"\xe3\x80\x80 http://Proxy.Lan:3128/ \t"});
  EXPECT_EQ(r.to_json(), R"({"ok":true,"data":{"proxyUrl":"http://Proxy.Lan:3128/"}})");
  EXPECT_EQ(stored(), R"({"proxyUrl":"http://Proxy.Lan:3128/"})");
  ASSERT_TRUE(net::current_proxy().has_value());
  EXPECT_EQ(net::current_proxy()->url, "http://proxy.lan:3128/");
  EXPECT_EQ(net::route_generation(), g0 + 1);

  // The same setting again leaves open sessions valid.
  network_settings_save(*store_, ProxySettings{"http://proxy.lan:3128"});
  EXPECT_EQ(net::route_generation(), g0 + 1);

  // A refused URL stores and installs nothing.
  auto bad = network_settings_save(*store_, ProxySettings{"http://user:secret@proxy.lan:3128"});
  EXPECT_EQ(bad.to_json(),
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"Enter an HTTP CONNECT proxy URL without credentials"}})");
  EXPECT_EQ(stored(), R"({"proxyUrl":"http://proxy.lan:3128"})");
  EXPECT_EQ(net::route_generation(), g0 + 1);

  // Turning it off.
  EXPECT_EQ(network_settings_save(*store_, ProxySettings{"  "}).to_json(), R"({"ok":true,"data":{"proxyUrl":""}})");
  EXPECT_FALSE(net::current_proxy().has_value());
  EXPECT_EQ(net::route_generation(), g0 + 2);
  // What was saved is what start-up applies.
  network_settings_save(*store_, ProxySettings{"http://[::1]:8080"});
  net::set_network_proxy(std::nullopt);
  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(net::current_proxy()->host, "::1");
}

TEST_F(NetworkSettings, MarkedStoreMutexAnswersInternal) {
  try {
    auto [g, m] = store_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const char* expected = R"({"ok":false,"error":{"code":"INTERNAL","message":"Could not read or save network settings"}})";
  EXPECT_EQ(network_settings_get(*store_).to_json(), expected);
  EXPECT_EQ(network_settings_save(*store_, ProxySettings{"http://p.lan"}).to_json(), expected);
  EXPECT_FALSE(net::current_proxy().has_value());
}

}  // namespace
}  // namespace vyr
