/*
 * Confines the assistant's mail access to one mailbox, which is either a local account or a
 * mail-center mailbox whose id starts with kCenterMailboxPrefix. StoreMailAccess serves queries
 * and message reads for the bound mailbox. It answers local ones from store search and raw
 * messages, and mail-center ones from the cached JSON answers kept in the settings table. Every
 * call first re-checks that the mailbox still exists and, for local accounts, that it is eligible.
 * The free functions apply the same eligibility rule to mailbox and message ids and map failures
 * to AppError codes such as AI_SCOPE_DENIED and AI_GOOGLE_DATA_POLICY.
 */
#include "app/ai/mailbox_scope.hpp"

#include <algorithm>
#include <map>

#include "app/ai/gmail_consent.hpp"
#include "app/center/stored_accounts.hpp"
#include "libs/common/json.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/center_settings.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/filter_search.hpp"

namespace vyr {
namespace {

constexpr std::string_view kMailboxUnavailable = "mailbox unavailable";
constexpr std::string_view kCrossMailboxQuery = "cross-mailbox query denied";
constexpr std::string_view kCrossMailboxMessage = "cross-mailbox message denied";
constexpr std::string_view kNoAttachmentSearch = "Attachment search is not available in this provider cache";
constexpr std::string_view kBodyNotSynchronized = "message body not synchronized";
constexpr std::string_view kOpenMessageFirst = "message body not synchronized; open the message first";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

AppError scope_denied() { return AppError{"AI_SCOPE_DENIED", std::string(kScopeDeniedText)}; }

std::string string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Header values are written on one line: every CR and LF becomes a blank.
std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

// Every word, lowered, must occur somewhere in the field, in any order, and an empty word list
// always matches. For example, {"Invoice", "march"} matches "march invoice 2".
bool contains_all(const std::vector<std::string>& words, const std::string& lowered_field) {
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return lowered_field.find(utf8::to_lower(word)) != std::string::npos;
  });
}

// One stored mail-center answer: {"offline": bool, "data": any, "cachedAt": text}, all required.
std::expected<std::pair<std::string, json::Value>, std::string> read_cached(std::string_view text) {
  auto parsed = json::read(text);
  // A JSON parse failure is answered with the parser's display text.
  if (!parsed) return std::unexpected(parsed.error().display());
  if (!parsed->is_object()) return fail("invalid type: expected a cached record object");
  auto& object = *parsed;
  for (const char* key : {"offline", "data", "cachedAt"}) {
    if (!object.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  }
  if (!object["offline"].is_boolean()) return fail("invalid type for field `offline`: expected a boolean");
  if (!object["cachedAt"].is_string()) return fail("invalid type for field `cachedAt`: expected a string");
  // offline is only type-checked; the answer is the cachedAt text paired with the data value.
  return std::pair{object["cachedAt"].get<std::string>(), std::move(object["data"])};
}

// Keeps a reference to conn, so an instance must not outlive that connection. Each public call
// resolves the bound mailbox again, so a mailbox removed or made ineligible between calls is
// refused.
class StoreMailAccess final : public ScopedMailAccess {
 public:
  StoreMailAccess(store::Connection& conn, std::string mailbox) : conn_(conn), mailbox_(std::move(mailbox)) {}

  std::expected<std::string, std::string> mailbox_info() override {
    // For a mail-center mailbox, the info is the mailbox id itself, once its account is found.
    if (is_center_mailbox(mailbox_)) {
      auto account = find_center_account();
      if (!account) return std::unexpected(account.error());
      return mailbox_;
    }
    return find_local_account();
  }

  bool supports_drafts() override { return true; }

  std::expected<std::vector<MailSummary>, std::string> query_messages(const MailQuery& query) override {
    return is_center_mailbox(mailbox_) ? query_center(query) : query_local(query);
  }

  std::expected<std::optional<std::string>, std::string> read_message(const std::string& message_id) override {
    return is_center_mailbox(mailbox_) ? read_center(message_id) : read_local(message_id);
  }

 private:
  std::expected<center::Account, std::string> find_center_account() {
    if (!is_center_mailbox(mailbox_)) return fail(kMailboxUnavailable);
    auto accounts = center::read_center_accounts(conn_);
    if (!accounts) return std::unexpected(accounts.error());
    // The account id is the text after the prefix: prefix + "abc" looks for account "abc".
    const std::string_view wanted = std::string_view(mailbox_).substr(kCenterMailboxPrefix.size());
    for (auto& account : *accounts) {
      if (account.id == wanted) return std::move(account);
    }
    return fail(kMailboxUnavailable);
  }

  std::expected<std::string, std::string> find_local_account() {
    auto accounts = store::list_accounts(conn_);
    if (!accounts) return std::unexpected(accounts.error().to_string());
    // The account list is read before the empty-id test, so a read error is reported first.
    if (mailbox_.empty()) return fail(kMailboxUnavailable);
    for (const auto& account : *accounts) {
      if (account.id != mailbox_) continue;
      // An account that exists but is not eligible reports "mailbox unavailable", exactly as a
      // missing one does.
      auto eligible = ai_account_eligible(conn_, account);
      if (!eligible) return std::unexpected(eligible.error().to_string());
      if (!*eligible) return fail(kMailboxUnavailable);
      return mailbox_;
    }
    return fail(kMailboxUnavailable);
  }

  // Item id -> message object for the bound mail-center mailbox, rebuilt on every call: the newest
  // copy of each message (by cachedAt), with the text body and recipients of any message page.
  std::expected<std::map<std::string, json::Value>, std::string> center_cache_lookup() {
    auto account = find_center_account();
    if (!account) return std::unexpected(account.error());
    // Only settings rows under this account's cache prefix are scanned.
    const std::string prefix = "mail-center:data:" + account->id + ":cache:";
    auto rows = store::list_settings_with_prefix(conn_, prefix);
    if (!rows) return std::unexpected(rows.error().to_string());

    std::map<std::string, json::Value> bodies;
    std::map<std::string, std::pair<std::string, json::Value>> newest;
    // A list item names its mailbox. A message page of the service does not: it was asked for under
    // this account's mailbox and is cached under this account, so a missing "mailbox" there is ours;
    // a named one must still be ours.
    auto offer = [&](const std::string& cached_at, const json::Value& message, bool page) {
      if (!message.is_object()) return;
      auto mailbox = message.find("mailbox");
      // A list item without "mailbox" is rejected, while a message page without it is accepted. A
      // named mailbox must be a string equal to the account's email in both cases.
      if (mailbox == message.end() ? !page : !mailbox->is_string() || mailbox->get<std::string>() != account->email) return;
      auto id_it = message.find("id");
      if (id_it == message.end() || !id_it->is_string()) return;
      const std::string id = id_it->get<std::string>();
      // Empty ids and ids containing ':' are skipped.
      if (id.empty() || id.find(':') != std::string::npos) return;
      // bodies keeps the last copy that carries a text_body in row order, whatever its cachedAt.
      if (auto body = message.find("text_body"); body != message.end() && body->is_string()) bodies[id] = message;
      auto held = newest.find(id);
      // cachedAt values are compared as plain text. A held copy survives only if it is strictly
      // greater, so an equal cachedAt offered later replaces it.
      if (held != newest.end() && held->second.first > cached_at) return;
      newest[id] = {cached_at, message};
    };
    for (const auto& [key, value] : *rows) {
      auto cached = read_cached(value);
      // One unreadable cached row fails the whole lookup.
      if (!cached) return std::unexpected(cached.error());
      const auto& [cached_at, data] = *cached;
      if (!data.is_object()) continue;
      // Data is treated as a list page only when it has a "total" member; the "message" member is
      // checked independently.
      if (data.contains("total")) {
        auto items = data.find("items");
        if (items != data.end() && items->is_array()) {
          for (const auto& item : *items) offer(cached_at, item, false);
        }
      }
      if (auto message = data.find("message"); message != data.end()) offer(cached_at, *message, true);
    }

    std::map<std::string, json::Value> out;
    for (auto& [id, entry] : newest) {
      json::Value message = std::move(entry.second);
      if (auto body = bodies.find(id); body != bodies.end()) {
        // The body copy's text_body, recipients, cc and reply_to overwrite those of the newest
        // copy.
        for (const char* key : {"text_body", "recipients", "cc", "reply_to"}) {
          if (auto it = body->second.find(key); it != body->second.end()) message[key] = *it;
        }
      }
      out.emplace(id, std::move(message));
    }
    return out;
  }

  std::expected<std::vector<MailSummary>, std::string> query_center(const MailQuery& query) {
    auto info = mailbox_info();
    if (!info) return std::unexpected(info.error());
    // A query naming another mailbox is refused; a query naming none searches the bound mailbox.
    if (query.mailbox && *query.mailbox != mailbox_) return fail(kCrossMailboxQuery);
    if (query.has_attachment) return fail(kNoAttachmentSearch);
    auto messages = center_cache_lookup();
    if (!messages) return std::unexpected(messages.error());

    std::vector<MailSummary> out;
    for (const auto& [item_id, message] : *messages) {
      const std::string subject = string_member(message, "subject");
      const std::string sender = string_member(message, "sender");
      auto recipients_it = message.find("recipients");
      // Recipients are searched as their JSON text, which is "null" when the member is absent.
      const std::string recipients = recipients_it == message.end() ? "null" : json::write(*recipients_it);
      const std::string body = string_member(message, "text_body");
      const std::string lowered_subject = utf8::to_lower(subject);
      const std::string lowered_sender = utf8::to_lower(sender);
      const std::string lowered_recipients = utf8::to_lower(recipients);
      // The lowered fields are joined with spaces, so a term can match across the boundary of two
      // fields.
      const std::string everything =
          lowered_subject + " " + lowered_sender + " " + lowered_recipients + " " + utf8::to_lower(body);
      if (!contains_all(query.terms, everything) || !contains_all(query.from, lowered_sender) ||
          !contains_all(query.subject, lowered_subject) || !contains_all(query.to, lowered_recipients)) {
        continue;
      }
      MailSummary summary;
      // parse_center_message_id splits this back into mailbox and item at the first ':' after the
      // prefix.
      summary.id = mailbox_ + ":" + item_id;
      summary.mailbox = mailbox_;
      summary.subject = subject;
      summary.from_addr = sender;
      // The preview is cut to the first 200 Unicode scalars of the body.
      summary.preview = std::string(utf8::cut_scalars(body, 200));
      if (auto date = message.find("received_at"); date != message.end() && date->is_string()) {
        summary.date = date->get<std::string>();
      }
      auto read = message.find("is_read");
      // A message is unread only when is_read is present and false; a missing or non-boolean
      // is_read counts as read.
      summary.unread = read != message.end() && read->is_boolean() && !read->get<bool>();
      out.push_back(std::move(summary));
    }
    // Dated messages first, newest date text first; ties and undated ones by id, greater first.
    std::sort(out.begin(), out.end(), [](const MailSummary& a, const MailSummary& b) {
      // For example, dated "b" sorts before undated "a", and two undated ids "x:2" and "x:1" sort
      // "x:2" first.
      if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
      if (a.date && *a.date != *b.date) return *a.date > *b.date;
      return a.id > b.id;
    });
    // The limit is applied after sorting, so the newest matches are the ones kept.
    if (out.size() > bounded_query_limit(query.limit)) out.resize(bounded_query_limit(query.limit));
    return out;
  }

  std::expected<std::vector<MailSummary>, std::string> query_local(const MailQuery& query) {
    auto info = find_local_account();
    if (!info) return std::unexpected(info.error());
    if (query.mailbox && *query.mailbox != mailbox_) return fail(kCrossMailboxQuery);
    store::MessageSearchFilter filter;
    filter.text_terms = query.terms;
    filter.from_terms = query.from;
    filter.subject_preview_terms = query.to;  // the store matches recipient words in subject and preview
    filter.subject_terms = query.subject;
    filter.has_attachment = query.has_attachment;
    // Unlike query_center, the store applies the limit during the search.
    auto found = store::search_messages(conn_, mailbox_, filter, bounded_query_limit(query.limit));
    if (!found) return std::unexpected(found.error().to_string());
    std::vector<MailSummary> out;
    out.reserve(found->size());
    for (auto& envelope : *found) {
      out.push_back(MailSummary{.id = std::move(envelope.id),
                                .mailbox = std::move(envelope.account_id),
                                .subject = std::move(envelope.subject),
                                .from_name = std::move(envelope.from_name),
                                .from_addr = std::move(envelope.from_addr),
                                .preview = std::move(envelope.preview),
                                .date = std::move(envelope.date),
                                .unread = !envelope.flags.seen});
    }
    return out;
  }

  std::expected<std::optional<std::string>, std::string> read_center(const std::string& message_id) {
    auto info = mailbox_info();
    if (!info) return std::unexpected(info.error());
    auto parsed = parse_center_message_id(message_id);
    // Unparsable ids and ids of another mailbox are both refused as cross-mailbox.
    if (!parsed || parsed->mailbox != mailbox_) return fail(kCrossMailboxMessage);
    auto messages = center_cache_lookup();
    if (!messages) return std::unexpected(messages.error());
    auto it = messages->find(parsed->item);
    // An item absent from the cache gives none rather than an error.
    if (it == messages->end()) return std::optional<std::string>();
    const json::Value& message = it->second;
    auto body = message.find("text_body");
    // A cached message without a text body is refused with a request to open it first.
    if (body == message.end() || !body->is_string()) return fail(kOpenMessageFirst);

    std::string recipients;
    if (auto list = message.find("recipients"); list != message.end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_string()) continue;
        if (!recipients.empty()) recipients += ", ";
        recipients += entry.get<std::string>();
      }
    }
    // Builds a minimal plain-text MIME message with CRLF line ends from the cached fields; the
    // recipients are joined with ", ".
    std::string source;
    source += "From: " + one_line(string_member(message, "sender")) + "\r\n";
    source += "To: " + one_line(std::move(recipients)) + "\r\n";
    source += "Subject: " + one_line(string_member(message, "subject")) + "\r\n";
    source += "Date: " + one_line(string_member(message, "received_at")) + "\r\n";
    source += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
    source += body->get<std::string>();
    return std::optional<std::string>(std::move(source));
  }

  std::expected<std::optional<std::string>, std::string> read_local(const std::string& message_id) {
    auto info = find_local_account();
    if (!info) return std::unexpected(info.error());
    auto envelopes = store::get_envelopes(conn_, {message_id});
    if (!envelopes) return std::unexpected(envelopes.error().to_string());
    // A message with no envelope at all is refused as cross-mailbox as well.
    const bool ours = std::any_of(envelopes->begin(), envelopes->end(),
                                  [&](const store::MessageEnvelope& e) { return e.account_id == mailbox_; });
    if (!ours) return fail(kCrossMailboxMessage);
    auto raw = store::get_message_raw(conn_, message_id);
    if (!raw) return std::unexpected(raw.error().to_string());
    // An envelope without stored raw bytes gives none.
    if (!*raw) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*raw)->begin(), (*raw)->end()));
  }

  store::Connection& conn_;
  std::string mailbox_;
};

}  // namespace

bool is_center_mailbox(std::string_view mailbox_id) { return mailbox_id.starts_with(kCenterMailboxPrefix); }

std::optional<CenterMessageId> parse_center_message_id(std::string_view message_id) {
  if (!message_id.starts_with(kCenterMailboxPrefix)) return std::nullopt;
  const std::string_view rest = message_id.substr(kCenterMailboxPrefix.size());
  const auto colon = rest.find(':');
  // Rejects a rest with no colon, an empty account or an empty item. For example, prefix +
  // "acc:42" gives mailbox prefix + "acc" and item "42", while prefix + ":42" and prefix + "acc:"
  // give none.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return CenterMessageId{std::string(message_id.substr(0, kCenterMailboxPrefix.size() + colon)),
                         std::string(rest.substr(colon + 1))};
}

// Gmail app-password accounts depend only on the consent snapshot, and their disabled flag is not
// checked. Any other account must be enabled and not a Gmail account.
MailResult<bool> ai_account_eligible(store::Connection& conn, const AccountConfig& account) {
  if (account.auth_method == AuthMethod::GmailAppPassword) {
    auto snapshot = gmail_ai_consent_snapshot(conn, account);
    if (!snapshot) return std::unexpected(snapshot.error());
    return snapshot->has_value();
  }
  return !account.disabled && !is_gmail_account(account);
}

// A mail-center mailbox only has to exist, and a failed account read is denied. For a local
// account, a failed list read returns the mapped mail error. A missing account and an eligibility
// read failure are denied, and an ineligible Gmail account gets AI_GOOGLE_DATA_POLICY instead.
std::expected<void, AppError> check_ai_mailbox_scope(store::Connection& conn, const std::string& mailbox_id) {
  if (is_center_mailbox(mailbox_id)) {
    auto accounts = center::read_center_accounts(conn);
    if (!accounts) return std::unexpected(scope_denied());
    const std::string_view wanted = std::string_view(mailbox_id).substr(kCenterMailboxPrefix.size());
    const bool found = std::any_of(accounts->begin(), accounts->end(),
                                   [&](const center::Account& a) { return a.id == wanted; });
    if (!found) return std::unexpected(scope_denied());
    return {};
  }
  auto accounts = store::list_accounts(conn);
  if (!accounts) return std::unexpected(app_error_from_mail(accounts.error()));
  auto it = std::find_if(accounts->begin(), accounts->end(),
                         [&](const AccountConfig& a) { return a.id == mailbox_id; });
  if (it == accounts->end()) return std::unexpected(scope_denied());
  auto eligible = ai_account_eligible(conn, *it);
  if (!eligible) return std::unexpected(scope_denied());
  if (*eligible) return {};
  if (is_gmail_account(*it)) return std::unexpected(AppError{"AI_GOOGLE_DATA_POLICY", std::string(kGoogleDataPolicyText)});
  return std::unexpected(scope_denied());
}

std::expected<std::string, std::string> resolve_message_mailbox(store::Connection& conn,
                                                                 const std::string& message_id) {
  if (auto center_id = parse_center_message_id(message_id)) {
    // Reading through StoreMailAccess also confirms the mail-center account exists and that the
    // message body is cached.
    auto access = make_store_mail_access(conn, center_id->mailbox);
    auto read = access->read_message(message_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return fail(kBodyNotSynchronized);
    return center_id->mailbox;
  }
  auto envelopes = store::get_envelopes(conn, {message_id});
  if (!envelopes) return std::unexpected(envelopes.error().to_string());
  if (envelopes->empty()) return fail("message unavailable");
  // For a local message, the first envelope's account id is taken as the mailbox.
  return envelopes->front().account_id;
}

std::expected<std::string, AppError> check_message_scope(store::Connection& conn, const std::string& message_id) {
  auto mailbox = resolve_message_mailbox(conn, message_id);
  // Every resolution failure collapses into one scope-denied message, and its detail is dropped.
  if (!mailbox) return std::unexpected(AppError{"AI_SCOPE_DENIED", std::string(kMessageSourceUnavailableText)});
  if (auto scope = check_ai_mailbox_scope(conn, *mailbox); !scope) return std::unexpected(scope.error());
  return std::move(*mailbox);
}

// The returned access holds a reference to conn, which must outlive it.
std::unique_ptr<ScopedMailAccess> make_store_mail_access(store::Connection& conn, std::string mailbox_id) {
  return std::make_unique<StoreMailAccess>(conn, std::move(mailbox_id));
}

}  // namespace vyr
