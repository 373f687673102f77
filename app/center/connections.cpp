// The device login, the mailbox list of a connection, and the commands that add, change, remove
// and sign out accounts.
#include <algorithm>

#include "app/center/center.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "libs/common/uuid.hpp"
#include "libs/mail-core/network/curl_easy.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::center {
namespace {

// The body is the compact JSON text of `body`, sent with a JSON content type and no other header.
HttpRequest json_post(std::string url, const json::Value& body) {
  return HttpRequest{"POST", std::move(url), {{"Content-Type", "application/json"}}, json::write(body)};
}

// Returns a pointer into `v`, valid only while `v` lives. It is null when `v` is not an object or
// the member is missing or not a string; callers turn that into MAIL_PROTOCOL.
const std::string* text_of(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Exactly 32 hexadecimal digits in either case. The flow identifier must have this form before it
// is stored.
bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

json::Ordered connection_json(const Connection& c) {
  json::Ordered o = json::Ordered::object();
  o["id"] = c.id;
  o["origin"] = c.origin;
  o["subject"] = c.subject;
  return o;
}

json::Ordered mailbox_json(const Mailbox& m) {
  json::Ordered o = json::Ordered::object();
  o["address"] = m.address;
  o["name"] = m.name;
  o["enabled"] = m.enabled;
  return o;
}

}  // namespace

// ---- Device login ----

Result<json::Ordered> center_auth_start(Runtime& runtime, std::string_view origin_arg) {
  // The start request goes only to the checked origin. The PKCE verifier stays local and only its
  // challenge is sent.
  auto origin = validate_center_origin(origin_arg);
  if (!origin) return std::unexpected(origin.error());
  auto pkce = make_pkce(runtime.entropy());
  if (!pkce) return std::unexpected(pkce.error());
  json::Value body = json::Value::object();
  body["code_challenge"] = pkce->challenge;
  auto data = send_center_request(json_post(*origin + "/api/v1/mail/desktop-auth/start", body));
  if (!data) return std::unexpected(data.error());
  const std::string* flow = text_of(*data, "flow");
  if (!flow) return std::unexpected(protocol_error());
  const std::string* url = text_of(*data, "verification_url");
  if (!url) return std::unexpected(protocol_error());
  // The verification link must equal origin + "/desktop/connect?flow=" + flow exactly. Any other
  // URL, even one on the same origin with another path or query, is refused, so the page only
  // opens a link built from the known origin and the checked flow.
  const std::string link_base = *origin + "/desktop/connect?flow=";
  if (!url->starts_with(link_base) || !is_hex32(*flow) || *url != link_base + *flow)
    return std::unexpected(protocol_error());

  // Expired flows are pruned on every start while the lock is held. A flow id the service repeats
  // replaces the older entry.
  std::lock_guard lock(runtime.flows_mutex);
  const auto now = runtime.clock().monotonic();
  std::erase_if(runtime.flows, [now](const auto& entry) { return entry.second.expires_at <= now; });
  const std::string* device_code = text_of(*data, "device_code");
  if (!device_code) return std::unexpected(protocol_error());
  // The flow lives 300 seconds on the monotonic clock, so wall-clock changes neither stretch nor
  // cut it.
  runtime.flows[*flow] = PendingFlow{*origin, *device_code, pkce->verifier, now + kFlowLifetime};
  const std::string* user_code = text_of(*data, "user_code");
  if (!user_code) return std::unexpected(protocol_error());
  json::Ordered out = json::Ordered::object();
  out["flow"] = *flow;
  out["verificationUrl"] = *url;
  out["userCode"] = *user_code;
  return out;
}

Result<json::Ordered> center_auth_poll(AppState& state, Runtime& runtime, std::string_view flow) {
  // The flows lock stays held through the exchange and the storing, so one flow is exchanged by
  // one poll at a time. It is taken before account_lock, in the documented order.
  std::unique_lock flows_lock(runtime.flows_mutex);
  auto it = runtime.flows.find(std::string(flow));
  // An unknown or expired flow answers MAIL_AUTH_REQUIRED, telling the page to start a new login.
  if (it == runtime.flows.end() || it->second.expires_at <= runtime.clock().monotonic())
    return std::unexpected(auth_required());
  // Kept as a copy because the map entry is erased further down while its fields are still in use.
  const PendingFlow entry = it->second;
  json::Value body = json::Value::object();
  body["flow"] = std::string(flow);
  body["device_code"] = entry.device_code;
  body["code_verifier"] = entry.code_verifier;
  auto data = send_center_request(json_post(entry.origin + "/api/v1/mail/desktop-auth/exchange", body));
  if (!data) return std::unexpected(data.error());
  // A pending answer keeps the flow stored so the page can poll again.
  if (const std::string* status = text_of(*data, "status"); status && *status == "pending") {
    json::Ordered out = json::Ordered::object();
    out["status"] = "pending";
    return out;
  }
  const std::string* token = text_of(*data, "access_token");
  if (!token) return std::unexpected(protocol_error());
  const std::string* subject = text_of(*data, "subject");
  if (!subject) return std::unexpected(protocol_error());
  // A token that cannot travel in a header is no usable answer.
  if (token->empty() || !net::header_text_safe(*token)) return std::unexpected(protocol_error());

  std::unique_lock account_lock(runtime.account_lock);
  auto id = new_uuid_v4(runtime.entropy());
  if (!id) return std::unexpected(AppError{"INTERNAL", std::string(kGenericText)});
  Connection connection{*id, entry.origin, *subject};
  // The token goes to the vault before the connection record is written. The flow is erased only
  // after both succeed. Without a secret store the answer is STORAGE.
  if (!state.secret_store || !CredentialAccess(state.secret_store->service()).set(token_key(connection), *token))
    return std::unexpected(storage_error());
  if (auto written = write_center_setting(state, connection_key(connection.id), json::write(connection_json(connection)));
      !written)
    return std::unexpected(written.error());
  runtime.flows.erase(std::string(flow));
  // Earlier logins that never got an account are abandoned now: their tokens are revoked and
  // forgotten, outside the lock since the service is asked.
  std::vector<Connection> abandoned = unused_center_connections(state, connection.id);
  account_lock.unlock();
  flows_lock.unlock();
  for (const auto& old : abandoned) {
    retire_center_connection_token(state, old);
    (void)delete_center_setting(state, connection_key(old.id));
  }
  // The list is fetched with the token just stored. If this fails, the new connection stays saved
  // and the error is returned.
  auto mailboxes = fetch_center_mailboxes(state, connection);
  if (!mailboxes) return std::unexpected(mailboxes.error());
  json::Ordered out = json::Ordered::object();
  out["status"] = "authorized";
  out["connection"] = connection_json(connection);
  out["mailboxes"] = json::Ordered::array();
  for (const auto& m : *mailboxes) out["mailboxes"].push_back(mailbox_json(m));
  return out;
}

// ---- Connections and accounts ----

Result<std::vector<Mailbox>> fetch_center_mailboxes(AppState& state, const Connection& connection) {
  auto token = load_center_token(state, connection);
  if (!token) return std::unexpected(token.error());
  // The bearer token is sent only to the connection's own origin.
  HttpRequest get{"GET", connection.origin + "/api/v1/mail/desktop/mailboxes", {{"Authorization", "Bearer " + *token}}, {}};
  auto data = send_center_request(get);
  if (!data) return std::unexpected(data.error());
  if (!data->is_array()) return std::unexpected(protocol_error());
  std::vector<Mailbox> out;
  for (const auto& v : *data) {
    const std::string* address = text_of(v, "address");
    const std::string* name = text_of(v, "name");
    auto enabled = v.is_object() ? v.find("enabled") : v.end();
    // One malformed entry fails the whole list with MAIL_PROTOCOL rather than dropping that
    // mailbox.
    if (!address || !name || enabled == v.end() || !enabled->is_boolean()) return std::unexpected(protocol_error());
    out.push_back(Mailbox{*address, *name, enabled->get<bool>()});
  }
  return out;
}

Result<void> require_center_account(AppState& state, const Account& snapshot) {
  auto stored = get_center_account(state, snapshot.id);
  if (!stored) return std::unexpected(stored.error());
  // Any change since the snapshot answers MAIL_AUTH_REQUIRED: a block, a disable, or a different
  // connection, subject, address or origin. Work prepared for an older binding of the account
  // therefore stops.
  if (stored->blocked || stored->disabled || stored->connection_id != snapshot.connection_id ||
      stored->subject != snapshot.subject || stored->email != snapshot.email || stored->origin != snapshot.origin)
    return std::unexpected(auth_required());
  return {};
}

std::vector<Connection> unused_center_connections(AppState& state, std::string_view keep_id) {
  std::vector<Connection> out;
  auto accounts = load_center_accounts(state);
  // connection_key("") gives the common prefix of every connection record.
  auto keys = list_center_setting_keys(state, connection_key(""));
  if (!accounts || !keys) return out;  // nothing is retired on a guess
  for (const auto& key : *keys) {
    auto record = load_center_connection(state, key);
    // Unreadable or vanished records and the kept connection are skipped, never reported.
    if (!record || !*record || (*record)->id == keep_id) continue;
    const std::string& id = (*record)->id;
    if (std::none_of(accounts->begin(), accounts->end(), [&](const Account& a) { return a.connection_id == id; }))
      out.push_back(**record);
  }
  return out;
}

void retire_center_connection_token(AppState& state, const Connection& connection) {
  auto token = load_center_token(state, connection);
  // The logout is sent only when the token can be read, and its status is ignored. The vault entry
  // is deleted either way.
  if (token) {
    HttpRequest logout{"POST", connection.origin + "/api/v1/mail/desktop/logout", {{"Authorization", "Bearer " + *token}}, {}};
    (void)send_for_status(logout);
  }
  (void)delete_center_token(state, connection);
}

Result<json::Ordered> center_accounts(AppState& state) {
  auto list = load_center_accounts(state);
  if (!list) return std::unexpected(list.error());
  json::Ordered out = json::Ordered::object();
  out["accounts"] = json::Ordered::array();
  for (const auto& a : *list) out["accounts"].push_back(account_to_json(a));
  // The compiled-in origin goes with the list.
  out["origin"] = std::string(mail_center_origin());
  return out;
}

Result<json::Ordered> center_accounts_add(AppState& state, Runtime& runtime, std::string_view connection_id,
                                          const std::vector<std::string>& addresses) {
  // Each call takes between 1 and 100 addresses; outside that range it is INVALID_ARGUMENT.
  if (addresses.empty() || addresses.size() > 100) return std::unexpected(invalid_argument());
  auto connection = load_center_connection(state, connection_key(connection_id));
  if (!connection) return std::unexpected(connection.error());
  // A missing connection record answers MAIL_AUTH_REQUIRED.
  if (!*connection) return std::unexpected(auth_required());
  const Connection& c = **connection;
  auto mailboxes = fetch_center_mailboxes(state, c);
  if (!mailboxes) return std::unexpected(mailboxes.error());
  auto enabled_box = [&](const std::string& address) -> const Mailbox* {
    for (const auto& m : *mailboxes)
      if (m.address == address) return m.enabled ? &m : nullptr;
    return nullptr;
  };
  // Every address must be an enabled mailbox of this connection before anything is written. One
  // unknown or disabled address refuses the whole call with access denied. The list is fetched
  // outside account_lock because fetching it asks the service.
  for (const auto& address : addresses)
    if (!enabled_box(address)) return std::unexpected(access_denied());

  std::vector<Connection> released;
  std::vector<Account> list;
  {
    std::lock_guard lock(runtime.account_lock);
    auto loaded = load_center_accounts(state);
    if (!loaded) return std::unexpected(loaded.error());
    list = std::move(*loaded);
    std::vector<std::string> old_connections;
    for (const auto& address : addresses) {
      const Mailbox* box = enabled_box(address);
      if (!box) return std::unexpected(access_denied());
      // An account counts as the same one when origin, subject and address match, whatever
      // connection it had. Rebinding clears both flags and takes the service's mailbox name. A
      // repeated address finds the account made for its first occurrence, so no duplicate appears.
      auto same = std::find_if(list.begin(), list.end(), [&](const Account& a) {
        return a.origin == c.origin && a.subject == c.subject && a.email == address;
      });
      if (same != list.end()) {
        if (same->connection_id != c.id) old_connections.push_back(same->connection_id);
        same->connection_id = c.id;
        same->blocked = false;
        same->disabled = false;
        same->display_name = box->name;
        continue;
      }
      // New accounts get a fresh random id, with both flags false.
      auto id = new_uuid_v4(runtime.entropy());
      if (!id) return std::unexpected(AppError{"INTERNAL", std::string(kGenericText)});
      list.push_back(Account{*id, c.id, c.origin, c.subject, address, box->name, false, false});
    }
    // The list is saved before any old connection is judged unused, so the check below sees the
    // new bindings.
    if (auto saved = save_center_accounts(state, list); !saved) return std::unexpected(saved.error());
    // Connections that lost their last account to the re-binding are retired below.
    for (const auto& old : old_connections) {
      if (std::any_of(list.begin(), list.end(), [&](const Account& a) { return a.connection_id == old; })) continue;
      auto record = load_center_connection(state, connection_key(old));
      // old_connections can name one connection several times, but released holds each only once.
      if (record && *record && std::none_of(released.begin(), released.end(), [&](const Connection& r) { return r.id == old; }))
        released.push_back(**record);
    }
  }
  for (const auto& old : released) {
    retire_center_connection_token(state, old);
    (void)delete_center_setting(state, connection_key(old.id));
  }
  // Answers the whole account list after the change, not only the added accounts.
  json::Ordered out = json::Ordered::array();
  for (const auto& a : list) out.push_back(account_to_json(a));
  return out;
}

Result<json::Ordered> center_account_update(AppState& state, Runtime& runtime, std::string_view account_id,
                                            const std::string& display_name, bool disabled) {
  // An unknown id is MAIL_NOT_FOUND and nothing is saved. The display name is taken as given, even
  // when empty.
  std::lock_guard lock(runtime.account_lock);
  auto list = load_center_accounts(state);
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Account& a) { return a.id == account_id; });
  if (it == list->end()) return std::unexpected(not_found());
  it->display_name = display_name;
  it->disabled = disabled;
  if (auto saved = save_center_accounts(state, *list); !saved) return std::unexpected(saved.error());
  return account_to_json(*it);
}

Result<json::Ordered> center_remove(AppState& state, Runtime& runtime, std::string_view account_id) {
  std::optional<HttpRequest> revoke;  // sent once the lock is released
  {
    std::lock_guard lock(runtime.account_lock);
    // Loaded first so an unknown or unreadable account fails before the list is touched. Its
    // connection id is needed after removal.
    auto account = get_center_account(state, account_id);
    if (!account) return std::unexpected(account.error());
    auto list = load_center_accounts(state);
    if (!list) return std::unexpected(list.error());
    std::erase_if(*list, [&](const Account& a) { return a.id == account_id; });
    if (auto saved = save_center_accounts(state, *list); !saved) return std::unexpected(saved.error());
    // The account's cached answers go with it. A purge failure returns after the list was already
    // saved without the account.
    if (auto purged = purge_center_account_cache(state, account_id); !purged) return std::unexpected(purged.error());
    const bool still_used = std::any_of(list->begin(), list->end(),
                                        [&](const Account& a) { return a.connection_id == account->connection_id; });
    // Only the last account of a connection takes the token and the connection record with it.
    // Other accounts on the same login keep working.
    if (!still_used) {
      auto record = load_center_connection(state, connection_key(account->connection_id));
      if (!record) return std::unexpected(record.error());
      if (*record) {
        const Connection& c = **record;
        // The token no account uses any more is revoked at the service as well as forgotten.
        if (auto token = load_center_token(state, c))
          revoke = HttpRequest{"POST", c.origin + "/api/v1/mail/desktop/logout", {{"Authorization", "Bearer " + *token}}, {}};
        if (auto removed = delete_center_token(state, c); !removed) return std::unexpected(removed.error());
        if (auto deleted = delete_center_setting(state, connection_key(c.id)); !deleted)
          return std::unexpected(deleted.error());
      }
    }
  }
  // The revoke is sent after account_lock is released and its outcome is ignored; the local token
  // is already gone.
  if (revoke) (void)send_for_status(*revoke);
  return json::Ordered(true);
}

Result<json::Ordered> center_disconnect(AppState& state, Runtime& runtime, std::string_view account_id) {
  auto account = get_center_account(state, account_id);
  if (!account) return std::unexpected(account.error());
  auto record = load_center_connection(state, connection_key(account->connection_id));
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(auth_required());
  const Connection& c = **record;
  auto token = load_center_token(state, c);
  // The token is read before blocking. Blocking comes before any network step, and a blocking
  // failure ends the call.
  if (auto blocked = block_center_connection(state, runtime, *account); !blocked) return std::unexpected(blocked.error());
  bool signed_out = false;
  if (token) {
    if (!net::CurlEasy::https({})) return std::unexpected(network_error());
    HttpRequest logout{"POST", c.origin + "/api/v1/mail/desktop/logout", {{"Authorization", "Bearer " + *token}}, {}};
    auto status = send_for_status(logout);
    // A 401 counts as signed out, since the service already refuses the token.
    signed_out = status && ((*status >= 200 && *status <= 299) || *status == 401);
  }
  // The token is deleted even when the logout failed or no token was stored.
  if (auto removed = delete_center_token(state, c); !removed) return std::unexpected(removed.error());
  // The answer is true only when a logout was sent and accepted.
  return json::Ordered(signed_out);
}

}  // namespace vyr::center
