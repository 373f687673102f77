// What the account operations of the assistant hooks answer: the signed-in identity and the start
// of a browser sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/common/json.hpp"

namespace vyr::ai {

// The signed-in account as the account service describes it.
struct AccountProfile {
  bool email_bound = false;
  std::optional<std::string> portal_url;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
  // {"email_bound", "portal_url", "email", "display_name", "avatar_url"}; absent values are null.
  json::Ordered to_json() const;
};

// The reply to a sign-in start: the page the browser opens and the flow's lifetime.
struct LoginStart {
  std::string login_url;
  std::int64_t expires_in = 0;
  json::Ordered to_json() const;  // {"loginUrl", "expiresIn"}
};

// The profile read from the identity reply: "email_bound" only as a boolean, the four texts only
// as strings.
AccountProfile profile_from_reply(const json::Value& reply);

}  // namespace vyr::ai
