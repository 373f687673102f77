// Requests on behalf of one account: the authorised request, the proxy with its offline cache,
// local drafts and attachment downloads.
#include <cstdio>
#include <fstream>

#include "app/app_handle.hpp"
#include "app/center/center.hpp"
#include "app/state.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/center_settings.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::center {

// Refuses before any network step when the account is disabled (invalid argument) or blocked (auth
// required). It then needs a stored connection whose origin and subject match the account, a
// mailbox list from the service that has the account's address enabled, and a token.
Result<HttpRequest> center_authorized_request(AppState& state, const Account& account, const Request& request) {
  if (account.disabled) return std::unexpected(invalid_argument());
  if (account.blocked) return std::unexpected(auth_required());
  // A load failure keeps its own error. An empty result means no connection is stored, and that is
  // reported as auth required.
  auto record = load_center_connection(state, connection_key(account.connection_id));
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(auth_required());
  const Connection& c = **record;
  if (c.origin != account.origin || c.subject != account.subject) return std::unexpected(auth_required());
  auto mailboxes = fetch_center_mailboxes(state, c);
  if (!mailboxes) return std::unexpected(mailboxes.error());
  bool usable = false;
  // Any one enabled mailbox with exactly the account's address is enough. For example, [a@x
  // disabled, a@x enabled] passes, while [a@x disabled] alone gives access denied.
  for (const auto& m : *mailboxes) usable = usable || (m.enabled && m.address == account.email);
  if (!usable) return std::unexpected(access_denied());
  auto token = load_center_token(state, c);
  if (!token) return std::unexpected(token.error());

  // The query is copied so the caller's request stays as given. "mailbox" is always set to the
  // account's address, replacing any value sent under that name.
  std::map<std::string, std::string> query = request.query;
  query["mailbox"] = account.email;
  HttpRequest out;
  out.method = request.method;
  out.url = c.origin + "/api/v1/mail/desktop" + request.path;
  // Iterating the std::map writes the parameters in key order. For example, {"q":"a b","page":"2"}
  // plus mailbox gives "?mailbox=...&page=2&q=a+b".
  char sep = '?';
  for (const auto& [k, v] : query) {
    out.url += sep;
    out.url += form_urlencode(k) + "=" + form_urlencode(v);
    sep = '&';
  }
  out.headers.emplace_back("Authorization", "Bearer " + *token);
  if (request.body) {
    json::Value body = *request.body;
    auto action = body.is_object() ? body.find("action") : body.end();
    const bool mark_read = action != body.end() && action->is_string() && *action == "mark_read";
    // Only outbound bodies and mark_read actions get the mailbox. Those bodies must be objects,
    // and the account's address overwrites any "mailbox" member. Every other body is sent as
    // given.
    if (request.path == "/outbound" || mark_read) {
      if (!body.is_object()) return std::unexpected(invalid_argument());
      body["mailbox"] = account.email;
    }
    // A body the writer cannot serialise throws here, and that is answered as invalid argument
    // instead of escaping the call.
    try {
      out.body = json::write(body);
    } catch (const std::exception&) {
      return std::unexpected(invalid_argument());
    }
    out.headers.emplace_back("Content-Type", "application/json");
  }
  // This check runs after the service and store steps above. A change to the account made in the
  // meantime therefore returns require_center_account's error instead of a request.
  if (auto current = require_center_account(state, account); !current) return std::unexpected(current.error());
  return out;
}

namespace {

// Blocks after a refusal: a 401 (or a missing connection or token) the whole connection, a 403
// only the mailbox. The refusal is the answer unless the block itself failed.
// A refusal met while the account itself changed (disabled, removed, re-bound or blocked by another
// call while the request was prepared or in flight) only discards this answer: the final check that
// caught the change says nothing about the connection's sign-in, so nothing is blocked.
AppError after_refusal(AppState& state, Runtime& runtime, const Account& account, const AppError& refusal) {
  if (!require_center_account(state, account)) return refusal;
  // The flag selects the mailbox-only block for MAIL_ACCESS_DENIED. Every other refusal,
  // MAIL_AUTH_REQUIRED included, blocks the whole connection.
  auto blocked = block_center_connection(state, runtime, account, refusal.code == "MAIL_ACCESS_DENIED");
  if (!blocked) return blocked.error();
  return refusal;
}

// Only these two codes lead to a block. Network, not-found, conflict and protocol failures are
// returned unchanged.
bool refused(const AppError& e) { return e.code == "MAIL_AUTH_REQUIRED" || e.code == "MAIL_ACCESS_DENIED"; }

}  // namespace

// Checks the request against the allow-list and the account's flags before its cache key is made.
// An unknown path, method or query key therefore fails before any store or network access.
Result<Cached> center_api_call(AppState& state, Runtime& runtime, std::string_view account_id, Request request) {
  if (auto allowed = classify_center_request(request); !allowed) return std::unexpected(allowed.error());
  auto account = get_center_account(state, account_id);
  if (!account) return std::unexpected(account.error());
  if (account->disabled) return std::unexpected(invalid_argument());
  if (account->blocked) return std::unexpected(auth_required());
  auto key = center_cache_key(account->id, request);
  if (!key) return std::unexpected(key.error());

  // failure keeps its default until one of the three steps (build, fetch, envelope) fails. payload
  // is set only when all three succeed, so exactly one of the two holds the outcome.
  AppError failure;
  std::optional<json::Value> payload;
  auto http = center_authorized_request(state, *account, request);
  if (!http) {
    failure = http.error();
  } else {
    auto body = fetch_center_body(*http);
    if (!body) {
      failure = body.error();
    } else {
      auto data = parse_center_envelope(*body);
      if (!data) failure = data.error();
      else payload = std::move(*data);
    }
  }

  if (payload) {
    Cached answer{std::move(*payload), false, format_cached_at(runtime.clock().now())};
    // Under the account lock, the recheck and the cache write happen together for callers holding
    // the same lock. An answer for an account changed in the meantime is then neither stored nor
    // returned.
    std::lock_guard lock(runtime.account_lock);
    if (auto current = require_center_account(state, *account); !current) return std::unexpected(current.error());
    // A GET's answer is stored under its own request key. Other methods patch the cached copies
    // through update_center_cache, and if that fails the account's whole cache is dropped.
    if (request.method == "GET") {
      if (auto written = write_center_cache_entry(state, *key, answer); !written) return std::unexpected(written.error());
    } else if (!update_center_cache(state, *account, request, answer.cached_at)) {
      // The service carried the action out: its answer stands. Copies that may now be stale go
      // (best effort: a later read replaces whatever is left).
      (void)drop_center_cache(state, account->id);
    }
    return answer;
  }

  // Only a network failure of a GET falls back to the cache; refusals and every POST or PATCH
  // failure do not. The account is read again because it may have been blocked while the request
  // was in flight, and a blocked account gets auth required instead of cached data.
  if (failure.code == "MAIL_NETWORK" && request.method == "GET") {
    auto again = get_center_account(state, account_id);
    if (!again) return std::unexpected(again.error());
    if (again->blocked) return std::unexpected(auth_required());
    // The plain message list is answered by merging every cached listing. The exact copy stored
    // under this request's key is used only when no listing with "total" is cached.
    if (request.path == "/messages") {
      auto found = search_center_cache(state, *account, request);
      if (!found) return std::unexpected(found.error());
      if (*found) return std::move(**found);
    }
    auto stored = read_center_cache_entry(state, *key);
    if (!stored) return std::unexpected(stored.error());
    // With no stored copy, the caller gets the original network error.
    if (!*stored) return std::unexpected(failure);
    (*stored)->offline = true;
    return std::move(**stored);
  }
  // after_refusal may replace the refusal with the failure of the block itself.
  if (refused(failure)) return std::unexpected(after_refusal(state, runtime, *account, failure));
  return std::unexpected(failure);
}

// Returns center_api_call's answer in its JSON form. On success it first calls the
// product_activity and inbox_check callbacks when they are set.
Result<json::Ordered> center_request(AppState& state, Runtime& runtime, std::string_view account_id,
                                     const Request& request) {
  auto answer = center_api_call(state, runtime, account_id, request);
  if (!answer) return std::unexpected(answer.error());
  constexpr std::string_view kMessages = "/messages/";
  // "opened" is a GET of exactly /messages/<uuid>. Attachment paths fail here because the text
  // after "/messages/" is more than a UUID.
  const bool opened = request.method == "GET" && request.path.starts_with(kMessages) &&
                      is_uuid_text(std::string_view(request.path).substr(kMessages.size()));
  // A send counts only when the body is an object whose "send" is exactly true and the answer is
  // not marked offline.
  const bool sent = request.method == "POST" && request.path == "/outbound" && request.body &&
                    request.body->is_object() && request.body->contains("send") && (*request.body)["send"] == true &&
                    !answer->offline;
  if ((opened || sent) && runtime.product_activity) runtime.product_activity("stable", "macos", "0.3.0");
  // inbox_check sees every successful answer before conversion, cached answers included.
  if (runtime.inbox_check) runtime.inbox_check(std::string(account_id), request, *answer);
  return cached_to_json(*answer);
}

// ---- Local drafts ----

namespace {

// A draft's row: the drafts prefix, a 20-digit store sequence (so key order is the order of the
// last store) and the draft's id as given.
std::string draft_row_key(std::string_view account_id, std::uint64_t seq, std::string_view id) {
  // Twenty zero-padded digits hold any uint64, and they make the lexical key order equal the
  // numeric order. For example, seq 7 becomes "00000000000000000007".
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
  return drafts_prefix(account_id) + digits + ":" + std::string(id);
}

struct DraftKey {
  std::string key;
  std::uint64_t seq = 0;
  std::string id;
};

// Reverses draft_row_key. After the prefix it needs exactly 20 digits and then ':', and everything
// after that is the id, which may be empty. Shorter keys, or a non-digit in the digit run, give
// nullopt.
std::optional<DraftKey> parse_draft_key(const std::string& key, std::size_t prefix_size) {
  if (key.size() < prefix_size + 21 || key[prefix_size + 20] != ':') return std::nullopt;
  DraftKey d{key, 0, key.substr(prefix_size + 21)};
  for (std::size_t i = prefix_size; i < prefix_size + 20; ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    d.seq = d.seq * 10 + static_cast<std::uint64_t>(key[i] - '0');
  }
  return d;
}

}  // namespace

// Lists, stores or removes an account's local drafts while holding the account lock. Blocked
// accounts are refused, but disabled ones are not.
Result<json::Ordered> center_local_draft(AppState& state, Runtime& runtime, std::string_view account_id,
                                         std::string_view action, const json::Value* value) {
  std::lock_guard lock(runtime.account_lock);
  auto account = get_center_account(state, account_id);
  if (!account) return std::unexpected(account.error());
  if (account->blocked) return std::unexpected(auth_required());
  const std::string prefix = drafts_prefix(account_id);

  // Drafts come back in key order, which is the order of their last store. One unreadable row
  // fails the whole list.
  if (action == "list") {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto [conn, marked] = state.store.lock();
      if (marked) return std::unexpected(storage_error());
      auto listed = store::list_settings_with_prefix(*conn, prefix);
      if (!listed) return std::unexpected(storage_error());
      rows = std::move(*listed);
    }
    json::Ordered list = json::Ordered::array();
    for (const auto& [key, text] : rows) {
      auto draft = json::read_ordered(text);
      if (!draft) return std::unexpected(storage_error());
      list.push_back(std::move(*draft));
    }
    return list;
  }
  if (action != "put" && action != "remove") return std::unexpected(invalid_argument());
  // Both put and remove need an object with a UUID "id". That id is compared text for text with
  // the id part of each existing key.
  if (!value || value->is_null() || !value->is_object()) return std::unexpected(invalid_argument());
  auto id = value->find("id");
  if (id == value->end() || !id->is_string() || !is_uuid_text(id->get_ref<const std::string&>()))
    return std::unexpected(invalid_argument());
  const std::string& draft_id = id->get_ref<const std::string&>();
  std::string text;
  if (action == "put") {
    auto mailbox = value->find("mailbox");
    // A put must name the account's own address as "mailbox", and its serialised text must fit
    // within kBodyLimit.
    if (mailbox == value->end() || !mailbox->is_string() || mailbox->get_ref<const std::string&>() != account->email)
      return std::unexpected(invalid_argument());
    try {
      text = json::write(*value);
    } catch (const std::exception&) {
      return std::unexpected(invalid_argument());
    }
    if (text.size() > kBodyLimit) return std::unexpected(invalid_argument());
  }
  // Only the keys are read: the drafts themselves stay in the store.
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_error());
  auto keys = store::list_setting_keys_with_prefix(*conn, prefix);
  if (!keys) return std::unexpected(storage_error());
  // last ends as the highest sequence in use (0 when there are none), so a put lands at last + 1
  // and becomes the newest key. For example, with keys at 3 and 5, a put of the id stored at 3
  // deletes row 3 and writes row 6.
  std::uint64_t last = 0;
  std::vector<std::string> replaced;
  for (const auto& key : *keys) {
    auto d = parse_draft_key(key, prefix.size());
    // Any key under the prefix that does not parse makes the call a storage error before anything
    // is deleted or written.
    if (!d) return std::unexpected(storage_error());
    last = std::max(last, d->seq);
    if (d->id == draft_id) replaced.push_back(key);
  }
  // The deletes and the new row are committed together. Every error return below leaves before
  // commit_tx.
  auto tx = store::Transaction::begin(*conn);
  if (!tx) return std::unexpected(storage_error());
  for (const auto& key : replaced)
    if (!store::delete_setting(*conn, key)) return std::unexpected(storage_error());
  // Removing an id that has no rows still answers true.
  if (action == "put" && !store::put_setting(*conn, draft_row_key(account_id, last + 1, draft_id), text))
    return std::unexpected(storage_error());
  if (!store::commit_tx(*tx)) return std::unexpected(storage_error());
  return json::Ordered(true);
}

// ---- Attachment save ----

std::string clean_save_name(std::string_view filename) {
  // Builds the save dialog's suggested name from the given one. Invalid UTF-8 is replaced, and
  // control characters, '/', ':' and '\' are dropped. At most 180 code points are kept.
  const std::string valid = utf8::replace_invalid(filename);
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // kept counts code points appended, not bytes, so the result can be longer than 180 bytes.
  while (kept < 180 && pos < valid.size()) {
    auto cp = utf8::next(valid, pos);
    if (!cp) continue;
    const char32_t c = *cp;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\') continue;
    // Bidirectional overrides and isolates could disguise the extension.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
    utf8::append(out, c);
    ++kept;
  }
  // A name that is empty or blank after filtering, such as "/:\", becomes "attachment.bin".
  if (utf8::trim(out).empty()) return "attachment.bin";
  return out;
}

// The bytes are fetched before the dialog opens, so a refusal or fetch failure never shows a
// dialog. Refusals block through after_refusal as in center_api_call.
Result<json::Ordered> center_attachment_save(AppState& state, Runtime& runtime, AppHandle& app,
                                             std::string_view account_id, const Request& request,
                                             std::string_view filename) {
  if (auto allowed = classify_center_request(request); !allowed) return std::unexpected(allowed.error());
  // Only GETs of a message attachment path, or of /outbound with both "attachment" and "id" in the
  // query, count as downloads.
  const bool download = request.method == "GET" &&
                        (request.path.find("/attachments/") != std::string::npos ||
                         (request.path == "/outbound" && request.query.contains("attachment") && request.query.contains("id")));
  if (!download) return std::unexpected(invalid_argument());
  auto account = get_center_account(state, account_id);
  if (!account) return std::unexpected(account.error());
  Result<std::string> bytes = std::unexpected(AppError{});
  auto http = center_authorized_request(state, *account, request);
  if (!http) bytes = std::unexpected(http.error());
  else bytes = fetch_center_body(*http);
  if (!bytes) {
    if (refused(bytes.error())) return std::unexpected(after_refusal(state, runtime, *account, bytes.error()));
    return std::unexpected(bytes.error());
  }
  auto chosen = app.save_file_dialog(clean_save_name(filename));
  if (!chosen) return std::unexpected(AppError{"INTERNAL", std::string(kGenericText)});
  // A cancelled dialog answers false, not an error.
  if (!*chosen) return json::Ordered(false);
  const std::filesystem::path& path = **chosen;
  // The chosen path must be absolute. An empty or relative path is refused before any file is
  // opened.
  if (path.empty() || !path.is_absolute()) return std::unexpected(invalid_argument());
  {
    // trunc replaces an existing file. The stream state is checked after close as well, so a
    // failed final flush is reported as a storage error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(storage_error());
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return std::unexpected(storage_error());
  }
  return json::Ordered(true);
}

}  // namespace vyr::center
