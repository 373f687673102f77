// The origin of the maker's account service: the built-in production origin, which the
// environment variable VYR_ACCOUNT_BASE_URL may only restate.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// `env_value`: the variable's raw bytes when set. Returns the origin without trailing "/", or one
// of the three refusal messages.
std::expected<std::string, std::string> settle_account_origin(std::optional<std::string_view> env_value,
                                                              std::string_view production_origin);

// The production origin this build was made for (kAccountServiceOrigin; test builds link a loopback one).
std::string_view account_service_origin();

}  // namespace vyr
