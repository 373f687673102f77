// The stored network proxy setting: key "mail:network-proxy" of the settings table holding
// {"proxyUrl": text} (the URL as typed, trimmed), read at start-up and by the two settings commands.
//
//   apply_stored_network_settings(conn)           start-up: load, validate, install process-wide
//   network_settings_get(state.store)             command body: {ok, data: {proxyUrl}}
//   network_settings_save(state.store, settings)  command body: validate, store, install
//
// Errors: INTERNAL "Could not read or save network settings" (unreadable stored value, marked store
// mutex); INVALID_ARGUMENT "Enter an HTTP CONNECT proxy URL without credentials"; store failures
// through app_error_from_mail. Lock order: the store mutex before the proxy state's own lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr {

inline constexpr std::string_view kNetworkProxyKey = "mail:network-proxy";
inline constexpr std::string_view kNetworkSettingsUnreadable = "Could not read or save network settings";

struct ProxySettings {
  std::string proxyUrl;

  // Compact {"proxyUrl":"..."}: the stored form and the reply data.
  std::string serialize() const;
  json::Ordered to_json() const;
  bool operator==(const ProxySettings&) const = default;
};

// Reads a stored value: an object with one string "proxyUrl" (other members ignored, "proxyUrl" not
// repeated) or an array holding just that string; white space around it allowed.
std::expected<ProxySettings, AppError> parse_proxy_settings(std::string_view stored);

std::expected<ProxySettings, AppError> load_network_settings(store::Connection& conn);
std::expected<void, AppError> apply_stored_network_settings(store::Connection& conn);

CommandResponse network_settings_response(const std::expected<ProxySettings, AppError>& settings);
CommandResponse network_settings_get(MarkedMutex<store::Connection>& store);
CommandResponse network_settings_save(MarkedMutex<store::Connection>& store, const ProxySettings& settings);

}  // namespace vyr
