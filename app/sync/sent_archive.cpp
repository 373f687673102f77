#include "app/sync/sent_archive.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames of this coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/secrets/secret_store.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"

namespace vyr::sync {
namespace {

using Rows = std::vector<store::SentArchiveRow>;

enum class Outcome { Remove, Uncertain, Restore };

asio::awaitable<void> timer_wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The Sent folder of a row: the one it was given before, else the only selectable folder with the
// sent role, else a new "Sent" (NotFound instead when `create` is false).
asio::awaitable<MailResult<store::FolderRecord>> choose_sent_folder(imap::ImapBackend& backend, const AccountConfig& account,
                                                             const std::string& recorded_path, bool create = true) {
  auto listed = co_await backend.list_folders(account.id);
  if (!listed) co_return std::unexpected(listed.error());
  for (auto& f : *listed)
    if (!f.special_use)
      if (auto by_name = mail::folder_role_from_name(f.name))
        f.special_use = store::parse_special_use(mail::special_use_name(*by_name));
  if (!recorded_path.empty()) {
    // A row never moves to another folder once one was chosen for it.
    for (auto& f : *listed)
      if (f.path == recorded_path) co_return std::move(f);
    co_return std::unexpected(MailError::NotFound("Sent folder unavailable"));
  }
  const store::FolderRecord* chosen = nullptr;
  for (const auto& f : *listed) {
    if (!f.subscribed || f.special_use != store::SpecialUse::Sent) continue;
    if (chosen) co_return std::unexpected(MailError::Protocol("Ambiguous Sent folders"));
    chosen = &f;
  }
  if (chosen) co_return *chosen;
  if (!create) co_return std::unexpected(MailError::NotFound("Sent folder unavailable"));
  if (auto c = co_await backend.create_folder(account.id, "Sent"); !c) co_return std::unexpected(c.error());
  store::FolderRecord created;
  created.id = account.id + ":Sent";
  created.account_id = account.id;
  created.name = "Sent";
  created.path = "Sent";
  created.special_use = store::SpecialUse::Sent;
  created.subscribed = true;
  co_return created;
}

MailResult<void> set_state(AppState& state, const std::string& id, std::string_view to, const std::string& folder) {
  return with_store(
      state, [&](store::Connection& conn) { return store::update_sent_archive(conn, id, to, folder); },
      store::store_busy_error());
}

// An IMAP session for the account on the backend (opened with its credential when there is none).
asio::awaitable<MailResult<void>> ensure_session(AppState& state, const std::shared_ptr<imap::ImapBackend>& backend,
                                                 const AccountConfig& account, const SentArchiveOptions& options) {
  if (backend->has_session_for(account)) co_return MailResult<void>{};
  MailResult<std::string> credential = std::unexpected(MailError::NeedsReauth());
  if (options.session_hooks.read_credential) credential = co_await options.session_hooks.read_credential(account.id);
  else if (state.secret_store) credential = co_await state.secret_store->get(account.id);
  if (!credential) co_return std::unexpected(credential.error());
  co_return co_await open_imap_session(std::move(*credential), state, backend, account, options.session_hooks);
}

// Session, folder, searches and upload of one claimed row; errors before the upload restore it.
asio::awaitable<Outcome> reconcile_row(AppState& state, const std::shared_ptr<imap::ImapBackend>& shared_backend,
                                       const AccountConfig& account,
                                       const store::SentArchiveRow& row, bool pending_kind,
                                       const SentArchiveOptions& options) {
  imap::ImapBackend& backend = *shared_backend;
  if (auto session = co_await ensure_session(state, shared_backend, account, options); !session)
    co_return Outcome::Restore;
  auto folder = co_await choose_sent_folder(backend, account, row.folder_path);
  if (!folder) co_return Outcome::Restore;
  const auto checking = pending_kind ? store::kSentArchiveCheckingPending : store::kSentArchiveCheckingUncertain;
  if (!set_state(state, row.id, checking, folder->path)) co_return Outcome::Restore;

  // An uncertain row is searched once per pass; a pending one up to five times.
  const std::size_t searches = pending_kind ? kSentSearchWaits.size() + 1 : 1;
  for (std::size_t i = 0; i < searches; ++i) {
    if (i > 0) {
      if (options.wait) co_await options.wait(kSentSearchWaits[i - 1]);
      else co_await timer_wait(kSentSearchWaits[i - 1]);
    }
    auto found = co_await backend.find_by_message_id(account.id, *folder, row.id);
    if (!found) co_return Outcome::Restore;
    if (*found) co_return Outcome::Remove;
  }
  if (!pending_kind) co_return Outcome::Uncertain;

  // Marked "appending" before the upload: if the pass ends during the APPEND, the row is later
  // taken up as uncertain and never uploaded twice.
  if (!set_state(state, row.id, store::kSentArchiveAppending, "")) co_return Outcome::Restore;
  // The message is read only now, so a pass holds one recorded message at a time.
  auto raw = with_store(
      state, [&](store::Connection& conn) { return store::sent_archive_raw(conn, row.id); },
      store::store_busy_error());
  if (!raw || !*raw) co_return Outcome::Restore;
  auto appended = co_await backend.append(account.id, *folder, **raw);
  co_return appended ? Outcome::Remove : Outcome::Uncertain;
}

}  // namespace

asio::awaitable<MailResult<void>> run_sent_archive_stage(AppState& state, std::shared_ptr<imap::ImapBackend> backend,
                                                         const AccountConfig& account,
                                                         const SentArchiveOptions& options) {
  auto listed = with_store(
      state, [&](store::Connection& conn) { return store::list_sent_archive_heads(conn, account.id); },
      store::store_busy_error());
  if (!listed) co_return std::unexpected(listed.error());
  const Rows rows = std::move(*listed);
  for (const auto& row : rows) {
    // Claimed: whether the row was of the pending kind; none when it is not to be reconciled now.
    auto claim = with_store(
        state,
        [&](store::Connection& conn) -> MailResult<std::optional<bool>> {
          std::optional<std::string> current;
          VYR_TRY_ASSIGN(current, store::sent_archive_state(conn, row.id));
          if (!current) return std::nullopt;  // removed meanwhile
          // The claim changes the row only if its state is still the one just read and it is
          // claimable (a fresh "sending" row belongs to a send that may still be running).
          std::int64_t claimed = 0;
          VYR_TRY_ASSIGN(claimed, store::claim_sent_archive(conn, row.id, *current));
          if (claimed == 0) return std::nullopt;
          return store::is_pending_sent_archive(*current);
        },
        store::store_busy_error());
    if (!claim) co_return std::unexpected(claim.error());
    if (!*claim) continue;
    const bool pending_kind = **claim;
    Outcome outcome = co_await reconcile_row(state, backend, account, row, pending_kind, options);
    auto applied = with_store(
        state,
        [&](store::Connection& conn) -> MailResult<void> {
          switch (outcome) {
            case Outcome::Remove: return store::delete_sent_archive(conn, row.id);
            case Outcome::Uncertain:
              return store::update_sent_archive(conn, row.id, store::kSentArchiveUncertain, "");
            case Outcome::Restore:
              return store::update_sent_archive(
                  conn, row.id, pending_kind ? store::kSentArchivePending : store::kSentArchiveUncertain, "");
          }
          return {};
        },
        store::store_busy_error());
    if (!applied) co_return std::unexpected(applied.error());
  }
  co_return MailResult<void>{};
}

asio::awaitable<MailResult<bool>> sent_copy_exists(AppState& state, std::shared_ptr<imap::ImapBackend> backend,
                                                   const AccountConfig& account, const std::string& message_id,
                                                   const SentArchiveOptions& options) {
  if (!backend) co_return std::unexpected(MailError::Internal("imap backend"));
  if (auto session = co_await ensure_session(state, backend, account, options); !session)
    co_return std::unexpected(session.error());
  auto folder = co_await choose_sent_folder(*backend, account, "", /*create=*/false);
  if (!folder) {
    if (folder.error().kind() == MailErrorKind::NotFound) co_return false;
    co_return std::unexpected(folder.error());
  }
  auto found = co_await backend->find_by_message_id(account.id, *folder, message_id);
  if (!found) co_return std::unexpected(found.error());
  co_return found->has_value();
}

namespace {

asio::awaitable<MailResult<void>> stage_on_state_backend(AppState& state, std::shared_ptr<const SentArchiveOptions> options,
                                                         AccountConfig account) {
  std::shared_ptr<imap::ImapBackend> backend = state.imap_backend;
  if (!backend) co_return std::unexpected(MailError::Internal("imap backend"));
  co_return co_await run_sent_archive_stage(state, std::move(backend), account, *options);
}

}  // namespace

std::function<asio::awaitable<MailResult<void>>(const AccountConfig&)> sent_archive_hook(AppState& state,
                                                                                         SentArchiveOptions options) {
  auto shared = std::make_shared<const SentArchiveOptions>(std::move(options));
  // The coroutine owns copies of what it uses, so the hook object may go away while it runs.
  return [&state, shared](const AccountConfig& account) { return stage_on_state_backend(state, shared, account); };
}

}  // namespace vyr::sync
