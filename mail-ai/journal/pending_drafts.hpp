// The pending-draft store: replies the assistant prepared, held privately until the user confirms
// and sends or discards them. Every draft belongs to the principal that created it; no operation
// returns a draft to another principal.
//
// Until a database connection is installed (at start-up, right after the execution journal
// opens) drafts live in a memory map and are lost with the process; afterwards every operation
// uses table `ai_pending_drafts` of the private assistant database and the map is no longer read.
// Lock order: database lock ("draft storage"), then memory lock.
//
// Every failure is AI_DRAFT_STORAGE "Cannot read or save private draft"; the SQLite or JSON text
// is never passed on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/json.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::ai {

struct DraftView {
  std::string id;  // v4 UUID, lower-case hyphenated
  std::string in_reply_to;
  std::string to;
  std::string subject;
  std::string body;
  std::string quoted;
  std::string account_id;
  std::uint64_t created_at = 0;
  // Listings only, never stored: the journal state of a local send that did not succeed.
  std::string send_state;
  friend bool operator==(const DraftView&, const DraftView&) = default;
};

struct PendingDraft {
  DraftView view;
  std::optional<std::string> locked_to;  // the recipient the draft was prepared for
  // The thread of the answered message (its Message-ID and the reply's References), carried into
  // the sent message's In-Reply-To and References; none when the message had no identifier.
  std::optional<mail::ReplyThread> thread;

  // Byte-stable compact form (the approval digest is taken over it):
  // {"view":{"id":..,"inReplyTo":..,"to":..,"subject":..,"body":..,"quoted":..,"accountId":..,
  //  "createdAt":N},"locked_to":"..."|null[,"thread":{"messageId":..,"references":[..]}]}
  // ("thread" only when there is one, so a draft without it keeps the form it always had)
  std::string to_json() const;
  friend bool operator==(const PendingDraft&, const PendingDraft&) = default;
};

// The draft as the page receives it: id, inReplyTo, to, subject, body, quoted, accountId, createdAt.
json::Ordered draft_view_json(const DraftView& draft);

// A new draft's fields: everything of DraftView but its id, plus "locked_to".
struct DraftFields {
  std::string in_reply_to;
  std::string to;
  std::string subject;
  std::string body;
  std::string quoted;
  std::string account_id;
  std::uint64_t created_at = 0;
  std::optional<std::string> locked_to;
  std::optional<mail::ReplyThread> thread;
};

struct OwnedDraft {
  std::string principal;
  PendingDraft draft;
  // {"principal":..,"draft":<PendingDraft>}
  std::string to_json() const;
  // Strict: required members present with their types; "locked_to" missing or null is none.
  static std::expected<OwnedDraft, std::string> from_json(std::string_view text);
};

AiError draft_storage_error();

class PendingDraftStore {
 public:
  explicit PendingDraftStore(Entropy& entropy = Entropy::system()) : entropy_(&entropy) {}

  // Opens the private database at `path` as the store's connection: busy time-out 5000 ms, WAL,
  // the drafts table. Fails with "draft storage lock", "draft storage already installed" or the
  // open or schema failure's own text.
  std::expected<void, std::string> open(const std::filesystem::path& path);
  std::expected<void, std::string> open(const std::filesystem::path& directory, std::string_view name);

  std::expected<PendingDraft, AiError> save(const std::string& principal, DraftFields fields);
  // None when there is no such draft or it belongs to another principal.
  std::expected<std::optional<PendingDraft>, AiError> load(const std::string& principal, const std::string& id);
  // The principal's drafts ordered by createdAt, then id; one unreadable row fails the whole list.
  std::expected<std::vector<DraftView>, AiError> list(const std::string& principal);
  // Deletes the principal's draft with that id (nothing when there is none).
  std::expected<void, AiError> discard(const std::string& principal, const std::string& id);

  // Marks the database lock as broken, as an operation that failed while holding it would.
  void mark_lock_broken() { db_.mark(); }

 private:
  Entropy* entropy_;
  MarkedMutex<std::map<std::string, OwnedDraft>> memory_;
  MarkedMutex<std::optional<store::Connection>> db_;  // "draft storage"
};

// Free-function forms of the store's operations.
std::expected<PendingDraft, AiError> save_pending_draft(PendingDraftStore& store, const std::string& principal,
                                                        DraftFields fields);
std::expected<std::optional<PendingDraft>, AiError> load_pending_draft(PendingDraftStore& store,
                                                                       const std::string& principal,
                                                                       const std::string& id);
std::expected<void, std::string> open_draft_store(PendingDraftStore& store, const std::filesystem::path& directory,
                                                  std::string_view name);

// One listing row: steps `statement` (over "SELECT record ..."); nothing at the end of the rows,
// else the draft's view. A failed step, a non-text column or an undecodable record is the storage
// error.
std::expected<std::optional<DraftView>, AiError> read_pending_draft_row(store::Statement& statement);

// Orders views by createdAt ascending, then by id in byte order.
void order_draft_views(std::vector<DraftView>& views);

}  // namespace vyr::ai
