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

}  // namespace vyr
