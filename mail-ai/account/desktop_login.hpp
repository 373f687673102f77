// Desktop sign-in: the flow is created at the account service, the user signs in in the browser,
// and `complete_desktop_login` polls the flow until it is completed, exchanges its one-time ticket
// for tokens, saves and installs the new session and has the service confirm the identity. It runs
// detached and reports nothing: the traces are the saved session and the session in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/common/clock.hpp"
#include "mail-ai/account/account.hpp"

namespace vyr::ai {

struct LoginFlow {
  std::string flow_id;
  std::string login_url;
  std::int64_t expires_in = 600;  // as the service stated it
  std::uint64_t deadline = 0;     // Unix seconds
};

// POST "/api/v1/auth/desktop/flows" {"client":"vyr-mail"}; the flow's lifetime "expires_in" (600 s
// when missing, fractional or not a signed 64-bit integer) gives the deadline: now plus the
// lifetime, a negative one counting as 0, saturating.
// PROTOCOL_ERROR "create flow: missing flow_id" / "create flow: missing login_url".
std::expected<LoginFlow, AiError> create_login_flow(const AccountContext& context);

// "/api/v1/auth/desktop/flows/" + the flow id with every byte outside A-Z a-z 0-9 - . _ ~
// percent-encoded.
std::string flow_status_path(std::string_view flow_id);

// The device name sent at sign-in: HOSTNAME when set, valid UTF-8 and not blank; else "VYR Mail".
std::string login_device_name();

struct LoginTask {
  std::string flow_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t deadline = 0;
  std::shared_ptr<const AccountContext> account;  // its clock gives now_secs
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<std::mutex> refresh_lock;  // account_refresh_lock
  Sleeper* sleeper = &Sleeper::system();
  // Called once the new session is installed and confirmed (the hooks advance the epoch).
  std::function<void()> on_signed_in;
};

// Blocks until the flow ends (completed, deadline, cancel or a failure of the exchange).
void complete_desktop_login(const LoginTask& task);

}  // namespace vyr::ai
