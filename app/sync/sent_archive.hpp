// The Sent-archive stage of an account sync pass: makes every recorded local send of the account
// appear in its server's Sent folder exactly once.
//
// Each row of `sent_archives` is claimed with a compare-and-set (so a send in progress, or another
// stage, is never overtaken), searched for by its delivery id in the chosen Sent folder, deleted
// when found, and uploaded with APPEND only when it is a "pending" row (the SMTP server accepted
// it) and five searches with growing waits have not found it. A row whose delivery or upload may
// or may not have happened is "uncertain": it is searched for in every pass and never uploaded.
//
//   SyncHooks hooks;
//   hooks.archive_stage = sent_archive_hook(state);          // run by run_account_sync_pass
//   co_await run_sent_archive_stage(state, backend, account);  // or directly
//
// The store mutex is taken for each store step and released before every IMAP call and wait.
#pragma once

#include <array>
#include <chrono>
#include <functional>

#include "app/sync/sync_pass.hpp"

namespace vyr::sync {

// Waits before the second to fifth search of a pending row.
inline constexpr std::array<std::chrono::milliseconds, 4> kSentSearchWaits = {
    std::chrono::milliseconds(350), std::chrono::milliseconds(700), std::chrono::milliseconds(1400),
    std::chrono::milliseconds(2800)};

struct SentArchiveOptions {
  // Waits between searches (default: a timer on the running executor).
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // The session's credential and token sources (default: the state's secret store; OAuth tokens
  // through `session_hooks.access_token`).
  SyncHooks session_hooks;
};

asio::awaitable<MailResult<void>> run_sent_archive_stage(AppState& state, std::shared_ptr<imap::ImapBackend> backend,
                                                         const AccountConfig& account,
                                                         const SentArchiveOptions& options = {});

// Whether the account's Sent folder (the only subscribed folder with the sent role) holds a message
// with this Message-ID, written without angle brackets. Nothing is created: an account without
// such a folder answers false.
asio::awaitable<MailResult<bool>> sent_copy_exists(AppState& state, std::shared_ptr<imap::ImapBackend> backend,
                                                   const AccountConfig& account, const std::string& message_id,
                                                   const SentArchiveOptions& options = {});

// The stage as the pass's `SyncHooks::archive_stage`, on the state's IMAP backend. The state must
// outlive the hook.
std::function<asio::awaitable<MailResult<void>>(const AccountConfig&)> sent_archive_hook(
    AppState& state, SentArchiveOptions options = {});

}  // namespace vyr::sync
