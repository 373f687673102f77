/*
 * Keeps each principal's pending drafts either in a SQLite table or, until `open` installs a
 * connection, in an in-memory map. Every operation takes the db lock first and falls back to the
 * memory lock only when no connection is set. Each row holds the draft as the JSON text of an
 * OwnedDraft (principal plus draft), built by hand in `to_json` and read back by `from_json`. The
 * id and principal are also stored as columns for lookups. A marked lock, a SQLite failure and an
 * unparsable record all surface as the same AI_DRAFT_STORAGE error.
 */
#include "mail-ai/journal/pending_drafts.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "libs/common/json_record.hpp"
#include "libs/common/uuid.hpp"
#include "mail-ai/journal/private_database.hpp"

namespace vyr::ai {
namespace {

// Appends `"name":"text"` with both parts JSON-escaped. The caller adds the separating commas.
void member(std::string& out, std::string_view name, std::string_view text) {
  json::append_string(out, name);
  out.push_back(':');
  json::append_string(out, text);
}

// All eight view members are required. sendState is not among the accepted names, and the writer
// never emits it, so send_state stays empty after a round trip.
std::expected<DraftView, json::RecordError> read_view(const json::Node<json::Value>& node) {
  auto rec = node.record("struct DraftView",
                         {"id", "inReplyTo", "to", "subject", "body", "quoted", "accountId", "createdAt"});
  if (!rec) return std::unexpected(rec.error());
  DraftView v;
  std::pair<const char*, std::string*> texts[] = {{"id", &v.id},           {"inReplyTo", &v.in_reply_to},
                                                  {"to", &v.to},           {"subject", &v.subject},
                                                  {"body", &v.body},       {"quoted", &v.quoted},
                                                  {"accountId", &v.account_id}};
  for (auto& [key, out] : texts) {
    auto t = rec->required<std::string>(key);
    if (!t) return std::unexpected(t.error());
    *out = std::move(*t);
  }
  auto at = rec->required<std::uint64_t>("createdAt");
  if (!at) return std::unexpected(at.error());
  v.created_at = *at;
  return v;
}

}  // namespace

AiError draft_storage_error() { return AiError{"AI_DRAFT_STORAGE", "Cannot read or save private draft"}; }

// sendState is written only when it is non-empty, so the object has eight or nine members.
json::Ordered draft_view_json(const DraftView& d) {
  json::Ordered o = json::Ordered::object();
  o["id"] = d.id;
  o["inReplyTo"] = d.in_reply_to;
  o["to"] = d.to;
  o["subject"] = d.subject;
  o["body"] = d.body;
  o["quoted"] = d.quoted;
  o["accountId"] = d.account_id;
  o["createdAt"] = d.created_at;
  if (!d.send_state.empty()) o["sendState"] = d.send_state;
  return o;
}

// Builds compact JSON by hand in a fixed member order. `locked_to` is written as null when absent,
// and `thread` is left out entirely when absent. For example, a draft without a thread gives
// `{"view":{...,"createdAt":5},"locked_to":null}`.
std::string PendingDraft::to_json() const {
  std::string out = "{\"view\":{";
  member(out, "id", view.id);
  out.push_back(',');
  member(out, "inReplyTo", view.in_reply_to);
  out.push_back(',');
  member(out, "to", view.to);
  out.push_back(',');
  member(out, "subject", view.subject);
  out.push_back(',');
  member(out, "body", view.body);
  out.push_back(',');
  member(out, "quoted", view.quoted);
  out.push_back(',');
  member(out, "accountId", view.account_id);
  // createdAt is written as an unquoted decimal number, which `read_view` reads as an unsigned
  // 64-bit integer.
  out += ",\"createdAt\":" + std::to_string(view.created_at) + "},\"locked_to\":";
  if (locked_to) {
    json::append_string(out, *locked_to);
  } else {
    out += "null";
  }
  if (thread) {
    out += ",\"thread\":{";
    member(out, "messageId", thread->message_id);
    out += ",\"references\":[";
    for (std::size_t i = 0; i < thread->references.size(); ++i) {
      if (i) out.push_back(',');
      json::append_string(out, thread->references[i]);
    }
    out += "]}";
  }
  out.push_back('}');
  return out;
}

std::string OwnedDraft::to_json() const {
  std::string out = "{";
  member(out, "principal", principal);
  out += ",\"draft\":" + draft.to_json() + "}";
  return out;
}

// Errors are displayed against `text`, so they carry the position. `locked_to` may be missing or
// null, and either gives absent. A present `thread` needs `messageId` and a `references` list
// whose items are all strings.
std::expected<OwnedDraft, std::string> OwnedDraft::from_json(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return std::unexpected(doc.error().display());
  auto fail = [&](const json::RecordError& e) { return std::unexpected(e.display(text)); };
  auto rec = doc->node().record("struct OwnedDraft", {"principal", "draft"});
  if (!rec) return fail(rec.error());
  OwnedDraft o;
  auto principal = rec->required<std::string>("principal");
  if (!principal) return fail(principal.error());
  o.principal = std::move(*principal);
  auto draft_node = rec->need("draft");
  if (!draft_node) return fail(draft_node.error());
  auto draft = draft_node->record("struct PendingDraft", {"view", "locked_to", "thread"});
  if (!draft) return fail(draft.error());
  auto view_node = draft->need("view");
  if (!view_node) return fail(view_node.error());
  auto view = read_view(*view_node);
  if (!view) return fail(view.error());
  o.draft.view = std::move(*view);
  auto locked = draft->optional<std::string>("locked_to");
  if (!locked) return fail(locked.error());
  o.draft.locked_to = std::move(*locked);
  if (auto thread_node = draft->get("thread")) {
    auto thread = thread_node->record("struct ReplyThread", {"messageId", "references"});
    if (!thread) return fail(thread.error());
    auto id = thread->required<std::string>("messageId");
    if (!id) return fail(id.error());
    auto refs = thread->need("references");
    if (!refs) return fail(refs.error());
    auto items = refs->list();
    if (!items) return fail(items.error());
    mail::ReplyThread t{std::move(*id), {}};
    for (const auto& item : *items) {
      auto ref = item.as<std::string>();
      if (!ref) return fail(ref.error());
      t.references.push_back(std::move(*ref));
    }
    o.draft.thread = std::move(t);
  }
  return o;
}

// One connection per store: a second call fails with "draft storage already installed". The
// connection is stored only after the busy time-out and schema succeed, so a failed open leaves
// the store in memory mode.
std::expected<void, std::string> PendingDraftStore::open(const std::filesystem::path& path) {
  auto [db, marked] = db_.lock();
  if (marked) return std::unexpected(std::string("draft storage lock"));
  if (db->has_value()) return std::unexpected(std::string("draft storage already installed"));
  auto conn = open_private_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The journal writes the same file over its own connection. The time-out makes a write here wait
  // for that connection's lock instead of failing at once.
  if (sqlite3_busy_timeout(conn->handle(), kPrivateBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(conn->handle())));
  }
  // WAL mode lets the journal's connection write this same file alongside this one.
  if (auto r = store::execute_batch(*conn,
                                    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS ai_pending_drafts(id TEXT "
                                    "PRIMARY KEY,principal TEXT NOT NULL,record TEXT NOT NULL);");
      !r) {
    return std::unexpected(storage_text(r.error()));
  }
  *db = std::move(*conn);
  return {};
}

std::expected<void, std::string> PendingDraftStore::open(const std::filesystem::path& directory, std::string_view name) {
  return open(directory / std::string(name));
}

// The id is drawn from entropy before any lock is taken, and a failed draw is reported as the
// storage error. The returned draft has an empty send_state.
std::expected<PendingDraft, AiError> PendingDraftStore::save(const std::string& principal, DraftFields fields) {
  auto id = new_uuid_v4(*entropy_);
  if (!id) return std::unexpected(draft_storage_error());
  PendingDraft draft{DraftView{std::move(*id), std::move(fields.in_reply_to), std::move(fields.to),
                               std::move(fields.subject), std::move(fields.body), std::move(fields.quoted),
                               std::move(fields.account_id), fields.created_at, {}},
                     std::move(fields.locked_to), std::move(fields.thread)};
  auto [db, marked] = db_.lock();
  if (marked) return std::unexpected(draft_storage_error());
  OwnedDraft owned{principal, draft};
  if (db->has_value()) {
    // `id` is the primary key, so inserting an id that already exists fails and nothing is stored.
    if (!store::execute(**db, "INSERT INTO ai_pending_drafts VALUES(?1,?2,?3)",
                        {draft.view.id, principal, owned.to_json()})) {
      return std::unexpected(draft_storage_error());
    }
    return draft;
  }
  auto [mem, mem_marked] = memory_.lock();
  if (mem_marked) return std::unexpected(draft_storage_error());
  (*mem)[draft.view.id] = std::move(owned);
  return draft;
}

// A missing draft and one owned by another principal both read as absent, never as an error. A
// stored record that no longer parses is an error.
std::expected<std::optional<PendingDraft>, AiError> PendingDraftStore::load(const std::string& principal,
                                                                            const std::string& id) {
  auto [db, marked] = db_.lock();
  if (marked) return std::unexpected(draft_storage_error());
  std::optional<OwnedDraft> found;
  if (db->has_value()) {
    auto text = store::query_optional<std::string>(
        **db, "SELECT record FROM ai_pending_drafts WHERE id=?1 AND principal=?2", {id, principal},
        [](const store::Row& row) { return row.text(0); });
    if (!text) return std::unexpected(draft_storage_error());
    if (!*text) return std::optional<PendingDraft>();
    auto owned = OwnedDraft::from_json(**text);
    if (!owned) return std::unexpected(draft_storage_error());
    found = std::move(*owned);
  } else {
    auto [mem, mem_marked] = memory_.lock();
    if (mem_marked) return std::unexpected(draft_storage_error());
    auto it = mem->find(id);
    if (it == mem->end()) return std::optional<PendingDraft>();
    found = it->second;
  }
  // In the SQL path the query already matched the principal. This check is what separates
  // principals in the memory path.
  if (found->principal != principal) return std::optional<PendingDraft>();
  return std::optional<PendingDraft>(std::move(found->draft));
}

// Advances the statement one row. An empty optional means the rows are exhausted, and a step, text
// or parse failure is an error.
std::expected<std::optional<DraftView>, AiError> read_pending_draft_row(store::Statement& statement) {
  auto more = statement.step();
  if (!more) return std::unexpected(draft_storage_error());
  if (!*more) return std::optional<DraftView>();
  auto text = statement.row().text(0);
  if (!text) return std::unexpected(draft_storage_error());
  auto owned = OwnedDraft::from_json(*text);
  if (!owned) return std::unexpected(draft_storage_error());
  return std::optional<DraftView>(std::move(owned->draft.view));
}

// Gives both storage paths the same order, replacing rowid or map order. Drafts sort by createdAt,
// then by id: (5,"b"), (5,"a"), (3,"c") becomes c, a, b.
void order_draft_views(std::vector<DraftView>& views) {
  std::stable_sort(views.begin(), views.end(), [](const DraftView& a, const DraftView& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
}

std::expected<std::vector<DraftView>, AiError> PendingDraftStore::list(const std::string& principal) {
  auto [db, marked] = db_.lock();
  if (marked) return std::unexpected(draft_storage_error());
  std::vector<DraftView> views;
  if (db->has_value()) {
    auto st = store::Statement::prepare(**db, "SELECT record FROM ai_pending_drafts WHERE principal=?1 ORDER BY rowid",
                                        {principal});
    if (!st) return std::unexpected(draft_storage_error());
    for (;;) {
      auto row = read_pending_draft_row(*st);
      if (!row) return std::unexpected(row.error());  // rows already read are discarded
      if (!*row) break;
      views.push_back(std::move(**row));
    }
  } else {
    auto [mem, mem_marked] = memory_.lock();
    if (mem_marked) return std::unexpected(draft_storage_error());
    for (const auto& [id, owned] : *mem) {
      if (owned.principal == principal) views.push_back(owned.draft.view);
    }
  }
  order_draft_views(views);
  return views;
}

std::expected<void, AiError> PendingDraftStore::discard(const std::string& principal, const std::string& id) {
  auto [db, marked] = db_.lock();
  if (marked) return std::unexpected(draft_storage_error());
  if (db->has_value()) {
    // A deletion lost to a power failure only brings the draft back (a sent one stays blocked by
    // its fact): it is not synced on its own.
    (void)store::execute_batch(**db, "PRAGMA synchronous=NORMAL");
    auto deleted = store::execute(**db, "DELETE FROM ai_pending_drafts WHERE id=?1 AND principal=?2", {id, principal});
    (void)store::execute_batch(**db, "PRAGMA synchronous=FULL");
    if (!deleted) return std::unexpected(draft_storage_error());
    return {};
  }
  auto [mem, mem_marked] = memory_.lock();
  if (mem_marked) return std::unexpected(draft_storage_error());
  auto it = mem->find(id);
  if (it != mem->end() && it->second.principal == principal) mem->erase(it);
  return {};
}

// Free-function forms that pass straight through to the store's own methods.
std::expected<PendingDraft, AiError> save_pending_draft(PendingDraftStore& store, const std::string& principal,
                                                        DraftFields fields) {
  return store.save(principal, std::move(fields));
}

std::expected<std::optional<PendingDraft>, AiError> load_pending_draft(PendingDraftStore& store,
                                                                       const std::string& principal,
                                                                       const std::string& id) {
  return store.load(principal, id);
}

std::expected<void, std::string> open_draft_store(PendingDraftStore& store, const std::filesystem::path& directory,
                                                  std::string_view name) {
  return store.open(directory, name);
}

}  // namespace vyr::ai
