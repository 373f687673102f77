// Shared pieces of the assistant-host tests: a mailbox authority whose answer the test sets, and a
// host state installed with it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail-ai/execution/execution.hpp"

namespace vyr::ai::testing {

// Stands in for the mailbox authority, returning either the ids it holds or a failure text, and a
// test can switch between the two while host code is reading.
class FakeMailboxes final : public MailboxAuthority {
 public:
  explicit FakeMailboxes(std::vector<std::string> ids = {}) : ids_(std::move(ids)) {}
  // A failure that is set wins over the stored ids. All three methods take the same mutex, so a
  // test thread can change the answer during a call.
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    std::lock_guard lk(mu_);
    if (failure_) return std::unexpected(*failure_);
    return ids_;
  }
  void set(std::vector<std::string> ids) {
    std::lock_guard lk(mu_);
    ids_ = std::move(ids);
  }
  // Passing std::nullopt clears the failure, and the stored ids are answered again.
  void fail(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  std::optional<std::string> failure_;
};

// The tokens are always "access" and "refresh"; only the device, user and email vary.
inline AccountSession session_for(std::string user, std::string email, std::string device = "dev-1") {
  return AccountSession{"access", "refresh", std::move(device), std::move(user), std::move(email)};
}

// Replaces the host's session while holding its lock. An empty optional leaves the host with no
// session.
inline void set_session(HostState& host, std::optional<AccountSession> s) { *host.session()->lock().guard = std::move(s); }

}  // namespace vyr::ai::testing
