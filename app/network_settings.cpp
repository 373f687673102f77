/*
 * Keeps the proxy URL in the settings table and in the process-wide proxy state.
 * parse_proxy_settings reads the stored JSON, load_network_settings adds the missing-row default,
 * and apply_stored_network_settings validates it and installs it at start-up. The two command
 * bodies run under the store mutex and answer with a CommandResponse; save validates before it
 * locks, then stores and installs.
 */
#include "app/network_settings.hpp"

#include "libs/common/utf8.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr {
namespace {

AppError unreadable() { return AppError{"INTERNAL", std::string(kNetworkSettingsUnreadable)}; }
AppError invalid_url() { return AppError{"INVALID_ARGUMENT", std::string(net::kProxyUrlInvalid)}; }

}  // namespace

std::string ProxySettings::serialize() const { return json::write(to_json()); }

json::Ordered ProxySettings::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["proxyUrl"] = proxyUrl;
  return o;
}

std::expected<ProxySettings, AppError> parse_proxy_settings(std::string_view stored) {
  std::vector<json::Duplicate> duplicates;
  json::ReadOptions options;
  // Duplicates are recorded rather than refused so that only a repeated top-level "proxyUrl"
  // fails: {"proxyUrl":"a","proxyUrl":"b"} is unreadable, while {"proxyUrl":"a","x":1,"x":2} gives
  // "a".
  options.refuse_duplicates = false;
  options.duplicates = &duplicates;
  auto value = json::read(stored, options);
  if (!value) return std::unexpected(unreadable());
  if (value->is_object()) {
    for (const auto& d : duplicates)
      if (d.object == json::object_id(*value) && d.key == "proxyUrl") return std::unexpected(unreadable());
    auto it = value->find("proxyUrl");
    if (it == value->end() || !it->is_string()) return std::unexpected(unreadable());
    return ProxySettings{it->get<std::string>()};
  }
  if (value->is_array() && value->size() == 1 && (*value)[0].is_string())
    return ProxySettings{(*value)[0].get<std::string>()};
  return std::unexpected(unreadable());
}

std::expected<ProxySettings, AppError> load_network_settings(store::Connection& conn) {
  auto stored = store::get_setting(conn, kNetworkProxyKey);
  if (!stored) return std::unexpected(app_error_from_mail(stored.error()));
  // No stored row means the default settings, whose proxyUrl is empty.
  if (!*stored) return ProxySettings{};
  return parse_proxy_settings(**stored);
}

std::expected<void, AppError> apply_stored_network_settings(store::Connection& conn) {
  auto settings = load_network_settings(conn);
  if (!settings) return std::unexpected(settings.error());
  auto proxy = net::normalize_proxy_url(settings->proxyUrl);
  // An invalid stored URL stops start-up rather than silently connecting without the proxy.
  if (!proxy) return std::unexpected(invalid_url());
  net::set_network_proxy(std::move(*proxy));
  return {};
}

CommandResponse network_settings_response(const std::expected<ProxySettings, AppError>& settings) {
  if (!settings) return CommandResponse::failure(settings.error());
  return CommandResponse::success(settings->to_json());
}

CommandResponse network_settings_get(MarkedMutex<store::Connection>& store) {
  return store.with_lock(
      [&](store::Connection& conn) {
        return network_settings_response(load_network_settings(conn));
      },
      [] { return CommandResponse::failure(unreadable()); });
}

CommandResponse network_settings_save(MarkedMutex<store::Connection>& store, const ProxySettings& settings) {
  // The trimmed text is what gets stored and returned; the normalized form is only installed as
  // the live proxy.
  ProxySettings trimmed{std::string(utf8::trim(settings.proxyUrl))};
  auto proxy = net::normalize_proxy_url(trimmed.proxyUrl);
  // An invalid URL is rejected before the lock is taken, so the store is never touched.
  if (!proxy) return CommandResponse::failure(invalid_url());
  std::string stored = trimmed.serialize();
  return store.with_lock(
      [&](store::Connection& conn) {
        // A failed write returns before the install, so the live proxy stays as it was.
        if (auto put = store::put_setting(conn, kNetworkProxyKey, stored); !put)
          return CommandResponse::failure(app_error_from_mail(put.error()));
        // Installed under the store mutex so that the stored and the live value change together.
        net::set_network_proxy(std::move(*proxy));
        return network_settings_response(trimmed);
      },
      [] { return CommandResponse::failure(unreadable()); });
}

}  // namespace vyr
