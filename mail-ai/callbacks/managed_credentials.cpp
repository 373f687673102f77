/*
 * Hands the signed-in account's access token to callers and renews it. Each path first checks the
 * execution's gate, when there is one, then copies the session out of its slot under the slot
 * lock. Only a renewal calls the account service, and it holds the shared refresh lock from its
 * first check until the rotated pair is installed.
 */
#include "mail-ai/callbacks/managed_credentials.hpp"

namespace vyr::corehost {

namespace {

std::expected<ai::AccountSession, std::string> copy_session(ai::SessionSlot& slot) {
  // The session is copied out so that no network call runs while the slot lock is held.
  auto [guard, marked] = slot.lock();
  if (marked) return std::unexpected("session lock");
  if (!*guard) return std::unexpected("login revoked");
  return **guard;
}

}  // namespace

std::expected<std::string, std::string> ManagedCredentials::access_token() {
  if (execution_)
    if (auto gate = execution_->check_gate(); !gate) return std::unexpected(gate.error());
  auto s = copy_session(*session_);
  if (!s) return std::unexpected(s.error());
  return s->access_token;
}

std::expected<std::string, std::string> ManagedCredentials::refresh(const std::string& stale) {
  std::lock_guard refreshing(*refresh_lock_);
  if (execution_)
    if (auto gate = execution_->check_gate(); !gate) return std::unexpected(gate.error());
  auto s = copy_session(*session_);
  if (!s) return std::unexpected(s.error());
  // Example: workers A and B were both refused token T, and A renewed it to U. B then finds U here
  // rather than T and returns U without spending the refresh token a second time.
  if (s->access_token != stale) return s->access_token;  // renewed by another caller meanwhile
  auto pair = ai::refresh_account_tokens(*account_, *account_->transport, s->refresh_token);
  if (!pair) return std::unexpected("managed authorization refresh failed");
  ai::AccountSession rotated = *s;
  rotated.access_token = pair->access_token;
  rotated.refresh_token = pair->refresh_token;
  {
    // Installed only while the slot still holds the session this refresh started from; a sign-out
    // cannot run meanwhile (it takes the refresh lock), a sign-in can have replaced it before.
    auto [guard, marked] = session_->lock();
    if (marked) return std::unexpected("session lock");
    bool same = *guard && (*guard)->refresh_token == s->refresh_token && (*guard)->device_id == s->device_id &&
                (*guard)->email == s->email && (*guard)->user_id == s->user_id;
    if (!same) return std::unexpected("login revoked");
    // The pair is saved to the vault before the slot is overwritten, so when saving fails the slot
    // keeps the old session.
    if (!ai::save_stored_session(*account_, rotated)) return std::unexpected("cannot save rotated managed credentials");
    **guard = rotated;
  }
  // The gate is checked after installing, so a cancelled execution still keeps the rotated pair
  // while its caller gets the gate's failure.
  if (execution_)
    if (auto gate = execution_->check_gate(); !gate) return std::unexpected(gate.error());
  return rotated.access_token;
}

}  // namespace vyr::corehost
