/*
 * Maps AccountConfig to and from rows of the accounts table, and gives the JSON texts of its
 * enumerations. account_from_row reads the sixteen columns in the order of the listing statement,
 * rejecting out-of-range integers and unknown auth-method or SMTP-route texts. upsert_account
 * writes the same sixteen columns through the insert-or-update statement. The auth method has two
 * spellings: the JSON "oAuth2" from auth_method_json_text, and the stored "oauth2" from
 * auth_method_store_text, which parse_auth_method reads back. Only the OAuth client id is a
 * column, so an OAuthMeta read back has the Gmail provider and no scopes.
 */
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr {

// Any mode but StartTls gives "ssl"; tls_from_text reads "startTls" back and takes every other
// stored text as Ssl, so an unknown TLS text never fails a row.
std::string_view tls_mode_text(TlsMode m) { return m == TlsMode::StartTls ? "startTls" : "ssl"; }
std::string_view smtp_route_text(SmtpRoute r) { return r == SmtpRoute::GmailDirect ? "gmailDirect" : "system"; }
// The JSON spelling; Password reaches the default branch.
std::string_view auth_method_json_text(AuthMethod m) {
  switch (m) {
    case AuthMethod::OAuth2: return "oAuth2";
    case AuthMethod::GmailAppPassword: return "gmailAppPassword";
    default: return "password";
  }
}
std::string_view oauth_provider_text(OAuthProviderId p) { return p == OAuthProviderId::Microsoft ? "microsoft" : "gmail"; }

}  // namespace vyr

namespace vyr::store {
namespace {

// The column order is the index order account_from_row reads: 0 is id, 4 is imap_port, 9 is
// auth_method, 13 is oauth_client_id, 15 is use_proxy.
constexpr std::string_view kList =
    "SELECT id, display_name, email, imap_host, imap_port, imap_tls,\n"
    "                        smtp_host, smtp_port, smtp_tls, auth_method, color_index, signature, disabled,\n"
    "                        oauth_client_id, smtp_route, use_proxy\n"
    "                 FROM accounts ORDER BY id";

// Parameters ?1..?16 follow the order of the values upsert_account passes. On an existing id every
// other column is replaced, so fields left at their defaults in the passed account overwrite what
// was stored.
constexpr std::string_view kUpsert =
    "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls,\n"
    "                    smtp_host, smtp_port, smtp_tls, auth_method, color_index, signature, disabled,\n"
    "                    oauth_client_id, smtp_route, use_proxy)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                    display_name=excluded.display_name,\n"
    "                    email=excluded.email,\n"
    "                    imap_host=excluded.imap_host,\n"
    "                    imap_port=excluded.imap_port,\n"
    "                    imap_tls=excluded.imap_tls,\n"
    "                    smtp_host=excluded.smtp_host,\n"
    "                    smtp_port=excluded.smtp_port,\n"
    "                    smtp_tls=excluded.smtp_tls,\n"
    "                    auth_method=excluded.auth_method,\n"
    "                    color_index=excluded.color_index,\n"
    "                    signature=excluded.signature,\n"
    "                    disabled=excluded.disabled,\n"
    "                    oauth_client_id=excluded.oauth_client_id,\n"
    "                    smtp_route=excluded.smtp_route,\n"
    "                    use_proxy=excluded.use_proxy";

// Accepts only 0..max, so the narrowing casts after each call cannot wrap. For example, a stored
// IMAP port of 70000 against max 65535 fails with "Integer 70000 out of range at index 4". An
// error reading the column itself is returned as it is.
MailResult<std::int64_t> ranged(const Row& row, int i, std::int64_t max) {
  auto v = row.i64(i);
  if (!v) return v;
  if (*v < 0 || *v > max) {
    return std::unexpected(storage_error("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(i)));
  }
  return v;
}

TlsMode tls_from_text(const std::string& t) { return t == "startTls" ? TlsMode::StartTls : TlsMode::Ssl; }

}  // namespace

// An exact, case-sensitive match on the stored spellings, so the JSON "oAuth2" is rejected here.
MailResult<AuthMethod> parse_auth_method(std::string_view text) {
  if (text == "password") return AuthMethod::Password;
  if (text == "oauth2") return AuthMethod::OAuth2;
  if (text == "gmailAppPassword") return AuthMethod::GmailAppPassword;
  return std::unexpected(storage_error("unknown auth method: " + std::string(text)));
}

std::string_view auth_method_store_text(AuthMethod m) {
  switch (m) {
    case AuthMethod::OAuth2: return "oauth2";
    case AuthMethod::GmailAppPassword: return "gmailAppPassword";
    default: return "password";
  }
}

MailResult<AccountConfig> account_from_row(const Row& row) {
  AccountConfig a;
  // Scratch values reused across columns: n for the range-checked integers, t for the enumeration
  // texts.
  std::int64_t n = 0;
  std::string t;
  VYR_TRY_ASSIGN(a.id, row.text(0));
  VYR_TRY_ASSIGN(a.display_name, row.text(1));
  VYR_TRY_ASSIGN(a.email, row.text(2));
  VYR_TRY_ASSIGN(a.imap_host, row.text(3));
  VYR_TRY_ASSIGN(n, ranged(row, 4, 65535));
  a.imap_port = static_cast<std::uint16_t>(n);
  VYR_TRY_ASSIGN(t, row.text(5));
  a.imap_tls = tls_from_text(t);
  VYR_TRY_ASSIGN(a.smtp_host, row.text(6));
  VYR_TRY_ASSIGN(n, ranged(row, 7, 65535));
  a.smtp_port = static_cast<std::uint16_t>(n);
  VYR_TRY_ASSIGN(t, row.text(8));
  a.smtp_tls = tls_from_text(t);
  VYR_TRY_ASSIGN(t, row.text(9));
  VYR_TRY_ASSIGN(a.auth_method, parse_auth_method(t));
  // The range 0..255 makes the uint8_t cast exact.
  VYR_TRY_ASSIGN(n, ranged(row, 10, 255));
  a.color_index = static_cast<std::uint8_t>(n);
  VYR_TRY_ASSIGN(a.signature, row.opt_text(11));
  VYR_TRY_ASSIGN(a.disabled, row.boolean(12));
  std::optional<std::string> client_id;
  VYR_TRY_ASSIGN(client_id, row.opt_text(13));
  // A NULL client id leaves oauth empty. A present one always gets the Gmail provider and empty
  // scopes, as neither is stored.
  if (client_id) a.oauth = OAuthMeta{OAuthProviderId::Gmail, std::move(*client_id), {}};
  VYR_TRY_ASSIGN(t, row.text(14));
  // Unlike the TLS columns, the route is strict: any text but the two known ones fails the row.
  if (t == "system") a.smtp_route = SmtpRoute::System;
  else if (t == "gmailDirect") a.smtp_route = SmtpRoute::GmailDirect;
  else return std::unexpected(storage_error("unknown smtp route: " + t));
  VYR_TRY_ASSIGN(a.use_proxy, row.boolean(15));
  return a;
}

MailResult<std::vector<AccountConfig>> list_accounts(Connection& conn) {
  return query_all<AccountConfig>(conn, kList, {}, account_from_row);
}

MailResult<void> upsert_account(Connection& conn, const AccountConfig& a) {
  std::optional<std::string_view> client_id;
  // Without oauth the client id stays absent, matching the optional read of column 13 on the way
  // back.
  if (a.oauth) client_id = a.oauth->client_id;
  // Integers are widened to int for binding, and the auth method goes in its stored spelling, not
  // the JSON one.
  auto r = execute(conn, kUpsert,
                   {a.id, a.display_name, a.email, a.imap_host, static_cast<int>(a.imap_port), tls_mode_text(a.imap_tls),
                    a.smtp_host, static_cast<int>(a.smtp_port), tls_mode_text(a.smtp_tls),
                    auth_method_store_text(a.auth_method), static_cast<int>(a.color_index), a.signature, a.disabled,
                    client_id, smtp_route_text(a.smtp_route), a.use_proxy});
  // Only the error is kept; the value of a successful execute is dropped.
  if (!r) return std::unexpected(r.error());
  return {};
}

MailResult<void> delete_account(Connection& conn, std::string_view account_id) {
  // Deleting an id that is not stored is not an error.
  auto r = execute(conn, "DELETE FROM accounts WHERE id=?1", {account_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

MailResult<std::vector<std::string>> other_account_ids(Connection& conn, std::string_view account_id) {
  // There is no ORDER BY, so the order of the ids is not fixed.
  return query_all<std::string>(conn, "SELECT id FROM accounts WHERE id <> ?1", {account_id},
                                [](const Row& r) { return r.text(0); });
}

MailResult<bool> account_exists(Connection& conn, std::string_view account_id) {
  // The selected constant 1 only marks that a row exists; no row gives an empty optional and so
  // false.
  auto found = query_optional<std::int64_t>(conn, "SELECT 1 FROM accounts WHERE id=?1", {account_id},
                                            [](const Row& r) { return r.i64(0); });
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

}  // namespace vyr::store
