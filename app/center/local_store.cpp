// What the client keeps on the device: connection records and tokens, the account list, the
// offline cache with its bookkeeping after accepted actions, and the account's local data rows.
// Every scan reads only the rows of one account's key range.
#include <string.h>

#include <algorithm>

#include "app/center/center.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/center_settings.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::center {

// ---- Single rows ----

Result<std::optional<std::string>> read_center_setting(AppState& state, std::string_view key) {
  // Locks the store and returns storage_error when the lock reports marked. A key that is not
  // there is not an error and comes back as an empty optional. A failed read becomes
  // storage_error.
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_error());
  auto row = store::get_setting(*conn, key);
  if (!row) return std::unexpected(storage_error());
  return std::move(*row);
}

// Writes one key under the store lock, with the same marked check as the read. Any failure of
// put_setting is reported only as storage_error.
Result<void> write_center_setting(AppState& state, std::string_view key, std::string_view value) {
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_error());
  if (!store::put_setting(*conn, key, value)) return std::unexpected(storage_error());
  return {};
}

// ---- Connections and tokens ----

std::string connection_key(std::string_view connection_id) {
  // Record key of a connection: for id 7 it is mail-center:connection:7.
  return "mail-center:connection:" + std::string(connection_id);
}
// Vault key of a connection's token, built from origin and id: origin o with id 7 gives
// mail-center:o:7. The same id under two origins therefore has two separate tokens.
std::string token_key(const Connection& c) { return "mail-center:" + c.origin + ":" + c.id; }

// A missing row gives an empty optional. A row that is not a JSON object, or that lacks any of id,
// origin and subject as strings, is a storage_error rather than a partly filled Connection.
Result<std::optional<Connection>> load_center_connection(AppState& state, std::string_view key) {
  auto read = read_center_setting(state, key);
  if (!read) return std::unexpected(read.error());
  std::optional<std::string> text = std::move(*read);
  if (!text) return std::optional<Connection>();
  auto v = json::read(*text);
  if (!v || !v->is_object()) return std::unexpected(storage_error());
  Connection c;
  // Each entry pairs a member name with the field it fills, so the loop below applies one string
  // check to all three.
  std::pair<const char*, std::string*> members[] = {{"id", &c.id}, {"origin", &c.origin}, {"subject", &c.subject}};
  for (auto& [name, field] : members) {
    auto it = v->find(name);
    if (it == v->end() || !it->is_string()) return std::unexpected(storage_error());
    *field = it->get<std::string>();
  }
  return std::optional<Connection>(std::move(c));
}

namespace {

// Gives nothing when no secret store is installed; the callers turn that into storage_error.
std::optional<CredentialAccess> vault(AppState& state) {
  if (!state.secret_store) return std::nullopt;
  return CredentialAccess(state.secret_store->service());
}

}  // namespace

// The origin is checked before the vault is touched, so a bad origin returns its own error without
// any token being read.
Result<std::string> load_center_token(AppState& state, const Connection& connection) {
  auto origin = validate_center_origin(connection.origin);
  if (!origin) return std::unexpected(origin.error());
  auto access = vault(state);
  if (!access) return std::unexpected(storage_error());
  auto token = access->get(token_key(connection));
  // An unreadable vault is a local failure, not a refusal of the service.
  if (!token) return std::unexpected(storage_error());
  // The vault read worked but holds no token for this connection, so the answer is auth_required
  // instead of a storage failure.
  if (!*token) return std::unexpected(auth_required());
  return std::move(**token);
}

// A missing vault and a failed remove both give storage_error.
Result<void> delete_center_token(AppState& state, const Connection& connection) {
  auto access = vault(state);
  if (!access || !access->remove(token_key(connection))) return std::unexpected(storage_error());
  return {};
}

// ---- Account list ----

Result<std::vector<Account>> load_center_accounts(AppState& state) {
  // No stored list means no accounts yet, which is an empty vector. Stored text that is not a JSON
  // array, or any item that account_from_json rejects, fails the whole load rather than dropping
  // that one item.
  auto read = read_center_setting(state, kCenterAccountsKey);
  if (!read) return std::unexpected(read.error());
  std::optional<std::string> text = std::move(*read);
  std::vector<Account> out;
  if (!text) return out;
  auto v = json::read(*text);
  if (!v || !v->is_array()) return std::unexpected(storage_error());
  std::size_t index = 0;
  for (const auto& item : *v) {
    // The item's position in the array goes along, counted from 0.
    auto a = account_from_json(item, index++);
    if (!a) return std::unexpected(storage_error());
    out.push_back(std::move(*a));
  }
  return out;
}

// Serialises the whole list and replaces the stored text in one write. A change to one account is
// therefore a load, edit and save of the full list, as block_center_connection does it.
Result<void> save_center_accounts(AppState& state, const std::vector<Account>& accounts) {
  json::Ordered list = json::Ordered::array();
  for (const auto& a : accounts) list.push_back(account_to_json(a));
  std::string text;
  // json::write can throw. The exception is turned into storage_error before anything is written.
  try {
    text = json::write(list);
  } catch (const std::exception&) {
    return std::unexpected(storage_error());
  }
  return write_center_setting(state, kCenterAccountsKey, text);
}

// Loads the full list on every call and returns a copy of the first account with the id. When none
// matches, the result is not_found.
Result<Account> get_center_account(AppState& state, std::string_view id) {
  auto list = load_center_accounts(state);
  if (!list) return std::unexpected(list.error());
  for (const auto& a : *list)
    if (a.id == id) return a;
  return std::unexpected(not_found());
}

Result<std::vector<std::string>> list_center_setting_keys(AppState& state, const std::string& prefix) {
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_error());
  auto keys = store::list_setting_keys_with_prefix(*conn, prefix);
  if (!keys) return std::unexpected(storage_error());
  return std::move(*keys);
}

namespace {

// Deletes every row of one key range, in key order; stops at the first failed delete.
Result<void> delete_key_range(AppState& state, const std::string& prefix) {
  // The store lock is held from the listing through the last delete. Rows deleted before a failed
  // delete stay deleted.
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_error());
  auto keys = store::list_setting_keys_with_prefix(*conn, prefix);
  if (!keys) return std::unexpected(storage_error());
  for (const auto& key : *keys)
    if (!store::delete_setting(*conn, key)) return std::unexpected(storage_error());
  return {};
}

}  // namespace

// Clears the in-memory search rows for the account first, then every stored row under its data
// prefix. This is a different key range from the cache range that drop_center_cache clears.
Result<void> purge_center_account_cache(AppState& state, std::string_view account_id) {
  forget_center_search_rows(account_id);
  return delete_key_range(state, account_data_prefix(account_id));
}

// Deletes only the rows under the account's cache prefix.
Result<void> drop_center_cache(AppState& state, std::string_view account_id) {
  return delete_key_range(state, account_cache_prefix(account_id));
}

Result<void> block_center_connection(AppState& state, Runtime& runtime, const Account& account,
                                     bool only_this_mailbox) {
  // account_lock keeps other writers that take it out between the load and the save, so their
  // changes are not overwritten by this list.
  std::lock_guard lock(runtime.account_lock);
  auto list = load_center_accounts(state);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> blocked;
  for (auto& a : *list) {
    // With only_this_mailbox false, every account that shares the connection is blocked. With it
    // true, only the account with the same id is blocked, and only if it shares the connection
    // too.
    if (a.connection_id != account.connection_id) continue;
    if (only_this_mailbox && a.id != account.id) continue;
    a.blocked = true;
    blocked.push_back(a.id);
  }
  // The block is saved before anything is dropped, so a failure below never leaves usable accounts.
  if (auto saved = save_center_accounts(state, *list); !saved) return saved;
  // Cached answers go; unsent local drafts stay until the account is removed.
  for (const auto& id : blocked)
    if (auto purged = drop_center_cache(state, id); !purged) return purged;
  return {};
}

// ---- Cache entries ----

Result<std::optional<Cached>> read_center_cache_entry(AppState& state, std::string_view key) {
  // A missing key gives an empty optional. Text that cached_from_text cannot read is reported as
  // storage_error here, while update_center_cache skips such an entry.
  auto read = read_center_setting(state, key);
  if (!read) return std::unexpected(read.error());
  std::optional<std::string> text = std::move(*read);
  if (!text) return std::optional<Cached>();
  auto c = cached_from_text(*text);
  if (!c) return std::unexpected(storage_error());
  return c;
}

// The serialised text replaces the old row whole. A throw from json::write becomes storage_error.
Result<void> write_center_cache_entry(AppState& state, std::string_view key, const Cached& record) {
  std::string text;
  try {
    text = json::write(cached_to_json(record));
  } catch (const std::exception&) {
    return std::unexpected(storage_error());
  }
  return write_center_setting(state, key, text);
}

Result<void> delete_center_setting(AppState& state, std::string_view key) {
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_error());
  if (!store::delete_setting(*conn, key)) return std::unexpected(storage_error());
  return {};
}

// Edits one cached message object in place for an accepted request and sets changed when it
// matched. changed is never cleared here, so one flag can gather the results of many items.
void apply_action_to_center_cache(const Request& request, json::Value& value, bool& changed) {
  if (!request.body || !value.is_object()) return;
  const json::Value& body = *request.body;
  // Looks up a member and gives JSON null when the value is not an object or lacks the name, so
  // missing members compare as null below.
  auto member = [](const json::Value& obj, const char* name) -> json::Value {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? json::Value(nullptr) : *it;
  };
  constexpr std::string_view kMessages = "/messages/";
  // For /messages/42 the value matches when its id is the string 42, the text after the 10
  // characters of /messages/. Only is_read, starred and folder that are present in the body are
  // copied onto it.
  if (request.path.starts_with(kMessages)) {
    auto id = value.find("id");
    if (id != value.end() && id->is_string() && id->get_ref<const std::string&>() == request.path.substr(kMessages.size())) {
      if (body.is_object()) {
        for (const char* name : {"is_read", "starred", "folder"})
          if (auto it = body.find(name); it != body.end()) value[name] = *it;
      }
      changed = true;
    }
    return;
  }
  // Any other path leaves the value untouched.
  if (request.path != "/message-actions") return;
  json::Value action = member(body, "action");
  if (!action.is_string()) return;
  const std::string& a = action.get_ref<const std::string&>();
  if (a == "trash" || a == "restore") {
    json::Value ids = member(body, "ids");
    if (!ids.is_array()) return;
    json::Value id = member(value, "id");
    // Ids are compared as JSON values, so a string id 42 in the request does not match a numeric
    // 42 in the entry.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
    // trash moves the message to the folder trash. restore always sets inbox, whatever folder the
    // message came from.
    value["folder"] = a == "trash" ? "trash" : "inbox";
    changed = true;
  } else if (a == "mark_read") {
    // mark_read targets a whole folder: the message is marked read when its folder equals the
    // body's folder, and two missing folders compare equal as nulls.
    if (member(value, "folder") != member(body, "folder")) return;
    value["is_read"] = true;
    changed = true;
  }
}

namespace {

// Texts that a cached entry must contain for the request to be able to change it; empty when
// every entry has to be looked at. Entries are written by json::write, so a string value appears
// in them exactly as json::write spells it.
std::vector<std::string> entry_needles(const Request& request) {
  // For /messages/42 the single needle is the JSON text of the string 42, quotes included. For
  // /message-actions with ids a and b, the needles are the quoted a and b.
  std::vector<std::string> out;
  auto add = [&out](const json::Value& v) -> bool {
    if (!v.is_string()) return false;
    std::string text = json::write(v);
    out.push_back(text);
    return true;
  };
  // With no body, one fixed needle is returned instead of an empty list, because an empty list
  // would make contains_any accept every entry.
  if (!request.body) return {"\x01never"};
  const json::Value& body = *request.body;
  if (request.path.starts_with("/messages/")) {
    add(json::Value(request.path.substr(10)));
    return out;
  }
  // A body that is not an object leaves no needle, so every entry is looked at.
  if (!body.is_object()) return {};
  if (request.path == "/outbound" || request.path == "/outbound-actions" || request.path == "/message-actions") {
    auto action = body.find("action");
    // mark_read names a folder rather than messages, so the folder's text is the needle. Without a
    // string folder, every entry has to be checked.
    if (request.path == "/message-actions" && action != body.end() && *action == "mark_read") {
      auto f = body.find("folder");
      if (f == body.end() || !add(*f)) return {};
      return out;
    }
    auto id = body.find("id");
    auto ids = body.find("ids");
    bool any = false;
    if (id != body.end()) {
      // A non-string id cannot be found by its text, so filtering is given up and the list comes
      // back empty.
      if (!add(*id)) return {};
      any = true;
    }
    if (ids != body.end() && ids->is_array()) {
      for (const auto& v : *ids)
        if (!add(v)) return {};
      any = true;
    }
    // With neither an id nor an ids array, no needle can narrow the scan.
    if (!any) return {};
  }
  // Other paths reach here with out still empty, so their updates look at every entry.
  return out;
}

bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
  // No needles means no filter. Otherwise memmem finds a needle as raw bytes anywhere in the
  // stored text, not only in id fields, so a hit only makes the entry a candidate.
  if (needles.empty()) return true;
  for (const auto& n : needles)
    if (::memmem(text.data(), text.size(), n.data(), n.size()) != nullptr) return true;
  return false;
}

}  // namespace

// Brings the account's cached answers in line with a request the service accepted, stamping each
// changed entry with now. It goes on past a failed delete and reports storage_error at the end.
Result<void> update_center_cache(AppState& state, const Account& account, const Request& request,
                                 const std::string& now) {
  // Only entries that mention what the request names can change; the rest are not read out.
  const auto needles = entry_needles(request);
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The store lock covers only the listing. The writes and deletes in the loop call lock
    // themselves.
    auto [conn, marked] = state.store.lock();
    if (marked) return std::unexpected(storage_error());
    auto listed = store::list_settings_with_prefix_containing(*conn, account_cache_prefix(account.id), needles);
    if (!listed) return std::unexpected(storage_error());
    rows = std::move(*listed);
  }
  const bool outgoing = request.path == "/outbound" || request.path == "/outbound-actions";
  bool failed = false;
  for (auto& [key, text] : rows) {
    // The store listing receives the needles too, and each row is checked again here before it is
    // parsed.
    if (!contains_any(text, needles)) continue;
    auto entry = cached_from_text(text);
    if (!entry) continue;  // an unreadable entry is skipped; a new read of its request replaces it
    // An outbound change removes whole list answers instead of editing them. An entry is deleted
    // when any of its items has the body's id or one of its ids, and only if the entry has a
    // has_more member.
    if (outgoing) {
      if (!request.body || !entry->data.is_object()) continue;
      auto items = entry->data.find("items");
      if (items == entry->data.end() || !items->is_array()) continue;
      const json::Value& body = *request.body;
      json::Value id = body.is_object() && body.contains("id") ? body["id"] : json::Value(nullptr);
      const json::Value* ids = body.is_object() && body.contains("ids") && body["ids"].is_array() ? &body["ids"] : nullptr;
      bool matches = false;
      for (const auto& item : *items) {
        json::Value item_id = item.is_object() && item.contains("id") ? item["id"] : json::Value(nullptr);
        if (item_id == id || (ids && std::find(ids->begin(), ids->end(), item_id) != ids->end())) matches = true;
      }
      if (matches && entry->data.contains("has_more"))
        if (!delete_center_setting(state, key)) failed = true;
      continue;
    }
    if (!entry->data.is_object()) continue;
    bool changed = false;
    // List answers (items) and single-message answers (message) both go through
    // apply_action_to_center_cache and share one changed flag.
    if (auto items = entry->data.find("items"); items != entry->data.end() && items->is_array())
      for (auto& item : *items) apply_action_to_center_cache(request, item, changed);
    if (auto message = entry->data.find("message"); message != entry->data.end())
      apply_action_to_center_cache(request, *message, changed);
    if (!changed) continue;
    // cached_at moves only when something changed, so untouched entries keep their old time.
    entry->cached_at = now;
    if (!write_center_cache_entry(state, key, *entry)) {
      // A copy that could not be brought in line must not be answered later.
      if (!delete_center_setting(state, key)) failed = true;
    }
  }
  if (failed) return std::unexpected(storage_error());
  return {};
}

}  // namespace vyr::center
