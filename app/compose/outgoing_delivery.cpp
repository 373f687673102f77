/*
 * Turns a composer request into a delivery and records it around the SMTP send.
 * prepare_outgoing_delivery validates header text, finds the account, applies the Gmail check and
 * consent, fetches the credential and builds a plain-text message, which compose_send replaces
 * with its MIME one. record_sent_delivery ensures a Message-ID and writes a sent_archives row
 * before sending, streamed in pieces when the body streams. It then marks or deletes that row by
 * outcome, and Gmail deliveries skip the archive. The store mutex is taken only inside short
 * with_store or with_lock calls, never across a co_await.
 */
#include "app/compose/outgoing_delivery.hpp"

#include "app/compose/stored_message.hpp"

#include "libs/common/uuid.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/sent_archives.hpp"
#include "libs/mail-core/storage/store_lock.hpp"
#include "libs/mail-smtp/mime_encode.hpp"

namespace vyr {
namespace {

// Used on every value that becomes a header line: with no CR or LF it cannot start a header of its
// own.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Trims the six ASCII whitespace bytes at both ends; used to decide whether Cc is blank.
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a line (without its CR LF, CR or LF end) is longer than `limit` bytes.
bool has_line_over(std::string_view text, std::size_t limit) {
  // Counts the bytes since the last CR or LF; e.g. with limit 3, "abcd" is over, while "abc" CR LF
  // "abc" is not.
  std::size_t run = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      run = 0;
    } else if (++run > limit) {
      return true;
    }
  }
  return false;
}

// App-password accounts and OAuth accounts of the Gmail provider; record_sent_delivery sends these
// without an archive row.
bool is_gmail_delivery(const AccountConfig& a) {
  return a.auth_method == AuthMethod::GmailAppPassword ||
         (a.auth_method == AuthMethod::OAuth2 && a.oauth && a.oauth->provider == OAuthProviderId::Gmail);
}

// The `sent_archives` row of a streamed send (a composed body reads its attachments on the same
// connection), with its message in sent_archive_bodies: written there piece by piece as the body
// streams, so that neither the message nor the row is ever held whole in memory. A body that
// streams more or fewer bytes than it measured leaves no row. Result: the rowid of the message in
// sent_archive_bodies.
MailResult<std::int64_t> write_archived_copy(store::Connection& conn, const std::string& id,
                                             const PreparedDelivery& recorded, const smtp::MessageBody& body) {
  // The size is fixed before any byte is written: the header plus the body's own measure.
  const std::uint64_t total = recorded.raw.size() + body.size();
  auto copy = store::SentArchiveWriter::begin(conn, id, recorded.account.id, total);
  if (!copy) return std::unexpected(copy.error());
  const auto changed = [] { return std::unexpected(MailError::Internal("message changed while recorded")); };
  VYR_TRY(copy->write(recorded.raw));
  smtp::ChunkSink sink = [&](std::string_view piece) -> MailResult<void> {
    // Checked before each write, so a body that produces more than it measured fails before
    // passing the reserved size.
    if (piece.size() > total - copy->written()) return changed();
    return copy->write(piece);
  };
  // A composed body opens its stored attachments on this same connection, which is the one writing
  // the copy; any other body writes itself.
  const auto* composed = dynamic_cast<const smtp::ComposedBody*>(&body);
  VYR_TRY(composed ? composed->write_with(sink, compose::stored_attachment_opener_on(conn)) : body.write_to(sink));
  // A body that produced fewer bytes than measured fails here, before the commit.
  if (copy->written() != total) return changed();
  return copy->commit();
}

}  // namespace

std::string plain_text_message(const AccountConfig& account, std::string_view to, std::string_view cc,
                               std::string_view subject, std::string_view body, std::int64_t unix_seconds) {
  // Angle brackets are dropped from the display name so it cannot end the address part early; e.g.
  // A<b>c becomes Abc.
  std::string name;
  for (char c : account.display_name)
    if (c != '<' && c != '>') name += c;
  std::string raw;
  raw.reserve(256 + body.size());
  raw += "From: " + name + " <" + account.email + ">\r\n";
  raw += "To: ";
  raw += to;
  raw += "\r\n";
  // Cc is written only when it holds more than whitespace, and then trimmed; To is written as
  // given, even when empty.
  if (auto c = trim_ws(cc); !c.empty()) {
    raw += "Cc: ";
    raw += c;
    raw += "\r\n";
  }
  raw += "Subject: ";
  raw += subject;
  raw += "\r\n";
  raw += "Date: " + smtp::format_rfc5322_date(unix_seconds) + "\r\n";
  raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
  // SMTP allows 998 bytes a line: a body with a longer line goes quoted-printable (soft breaks),
  // any other as it is.
  if (has_line_over(body, 998)) {
    raw += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    raw += smtp::quoted_printable(body, true);
  } else {
    raw += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    raw += body;
  }
  return raw;
}

asio::awaitable<MailResult<PreparedDelivery>> prepare_outgoing_delivery(const DeliveryServices& services,
                                                                        std::string account_id, std::string to,
                                                                        std::string cc, std::string subject,
                                                                        std::string body, bool assistant) {
  // Checked before any store access, so a refused request touches nothing.
  if (has_line_break(to) || has_line_break(cc) || has_line_break(subject))
    co_return std::unexpected(MailError::InvalidArgument("mail headers must not contain line breaks"));

  auto accounts =
      store::with_store(*services.store, [](store::Connection& conn) { return store::list_accounts(conn); });
  if (!accounts) co_return std::unexpected(accounts.error());
  std::optional<AccountConfig> account;
  for (auto& a : *accounts)
    if (a.id == account_id) account = std::move(a);
  if (!account) co_return std::unexpected(MailError::NotFound("account " + account_id));
  // The Gmail check is optional; when it is set, its error ends the preparation before any secret
  // is fetched.
  if (services.ensure_gmail_supported) {
    auto g = services.ensure_gmail_supported(*account);
    if (!g) co_return std::unexpected(g.error());
  }
  if (has_line_break(account->display_name) || has_line_break(account->email))
    co_return std::unexpected(MailError::InvalidArgument("sender must not contain line breaks"));

  // Consent is asked only for assistant sends from Gmail app-password accounts; with no consent
  // callback the answer is no, which fails as an Auth error.
  if (assistant && account->auth_method == AuthMethod::GmailAppPassword) {
    auto consent = store::with_store(*services.store, [&](store::Connection& conn) {
      return services.gmail_ai_consent ? services.gmail_ai_consent(conn, *account) : MailResult<bool>(false);
    });
    if (!consent) co_return std::unexpected(consent.error());
    if (!*consent) co_return std::unexpected(MailError::Auth("Gmail AI consent is required"));
  }

  // Starts as NeedsReauth, so an account whose credential callback is absent fails as needing
  // reauthentication.
  MailResult<std::string> secret = std::unexpected(MailError::NeedsReauth());
  if (account->auth_method == AuthMethod::OAuth2) {
    if (services.access_token) secret = co_await services.access_token(*account);
  } else if (services.stored_secret) {
    secret = co_await services.stored_secret(*account);
  }
  if (!secret) co_return std::unexpected(secret.error());

  PreparedDelivery d;
  // The message is dated with the services' clock, in seconds.
  d.raw = plain_text_message(*account, to, cc, subject, body, services.clock->now_seconds());
  d.account = std::move(*account);
  d.secret = std::move(*secret);
  co_return d;
}

asio::awaitable<MailResult<SentArchiveCounts>> record_sent_delivery(StoreMutex& store, smtp::MailSender& sender,
                                                                    const PreparedDelivery& delivery,
                                                                    Entropy& entropy) {
  // Gmail deliveries go straight to the sender, with no archive row and zero counts.
  if (is_gmail_delivery(delivery.account)) {
    auto r = co_await sender.send(delivery);
    if (!r) co_return std::unexpected(r.error());
    co_return SentArchiveCounts{};
  }
  auto parsed = mime::parse_message(delivery.raw);
  if (!parsed) co_return std::unexpected(parsed.error());
  std::string text;
  // A message without a Message-ID gets one made from a random UUID and kGeneratedIdDomain. It is
  // parsed again so that the id read below is the one in the text.
  if (!parsed->message_id) {
    auto id = new_uuid_v4(entropy);
    if (!id) co_return std::unexpected(MailError::Internal("random source failed"));
    text = "Message-ID: <" + *id + "@" + std::string(kGeneratedIdDomain) + ">\r\n" + delivery.raw;
    auto again = mime::parse_message(text);
    if (!again) co_return std::unexpected(again.error());
    parsed = std::move(again);
  } else {
    text = delivery.raw;
  }
  if (!parsed->message_id) co_return std::unexpected(MailError::Parse("Missing message identity"));
  const std::string delivery_id = *parsed->message_id;
  // The identifier goes into a header line: refuse one that could break it.
  if (!mail::is_valid_message_id(delivery_id)) co_return std::unexpected(MailError::Parse("Missing message identity"));

  PreparedDelivery recorded;
  recorded.account = delivery.account;
  recorded.secret = delivery.secret;
  // The extra 4 bytes are the ": " and the CR LF around the id.
  recorded.raw.reserve(kDeliveryIdHeader.size() + 4 + delivery_id.size() + text.size());
  recorded.raw += kDeliveryIdHeader;
  recorded.raw += ": " + delivery_id + "\r\n";
  recorded.raw += text;
  // The unprefixed copy is released before the send; only recorded.raw is used from here on.
  text.clear();
  text.shrink_to_fit();

  if (delivery.body) {
    // The copy is recorded on a connection of its own (its pages do not stay in the application
    // connection's page cache), and the send reads it back from the row in pieces: the bytes sent
    // are the bytes archived.
    auto copy = store::with_store(
        store,
        [&](store::Connection& conn) -> MailResult<std::pair<std::int64_t, std::string>> {
          std::string path = compose::store_file(conn);
          // With no file path, the copy is written on the application connection itself; otherwise
          // a side connection on the same file writes it.
          auto rowid = path.empty() ? write_archived_copy(conn, delivery_id, recorded, *delivery.body)
                                    : [&]() -> MailResult<std::int64_t> {
            auto side = compose::open_side_connection(path, true);
            if (!side) return std::unexpected(side.error());
            return write_archived_copy(*side, delivery_id, recorded, *delivery.body);
          }();
          if (!rowid) return std::unexpected(rowid.error());
          return std::pair{*rowid, std::move(path)};
        },
        store::store_busy_error());
    if (!copy) co_return std::unexpected(copy.error());
    // The body the sender sees is read from that row by its rowid, keeping the original body's
    // size and 8-bit flag.
    recorded.body = std::make_shared<const compose::ArchivedBody>(store, std::move(copy->second), copy->first,
                                                                  recorded.raw.size(), delivery.body->size(),
                                                                  delivery.body->eight_bit());
  } else if (auto ins = store::with_store(
                 store,
                 [&](store::Connection& conn) {
                   // A message without a streaming body is archived whole in one insert.
                   return store::insert_sent_archive(conn, delivery_id, recorded.account.id, recorded.raw);
                 },
                 store::store_busy_error());
             !ins) {
    co_return std::unexpected(ins.error());
  }

  // No lock is held during the send; the row stays in its sending state until the outcome is
  // known.
  auto sent = co_await sender.send(recorded);

  if (sent) {
    // Sent: the counts as they are now; an unreadable store reads as one uncertain delivery.
    co_return store.with_lock(
        [&](store::Connection& conn) -> SentArchiveCounts {
          // A streamed message is large: its row's state changes in place.
          auto in_place = recorded.body ? store::mark_sent_archive_pending(conn, delivery_id) : MailResult<bool>(false);
          // A small message, or a streamed one whose in-place mark fails or changes nothing, is
          // marked pending through update_sent_archive; if that fails too, the answer is one
          // uncertain delivery.
          if ((!in_place || !*in_place) &&
              !store::update_sent_archive(conn, delivery_id, store::kSentArchivePending, ""))
            return {0, 1};
          auto counts = store::count_sent_archives(conn, recorded.account.id);
          if (!counts) return {0, 1};
          return {counts->first, counts->second};
        },
        [] { return SentArchiveCounts{0, 1}; });
  }
  // Outcome unknown: the row stays "sending" and is never sent again by itself.
  if (smtp::is_send_uncertain(sent.error())) co_return std::unexpected(sent.error());
  // A definite failure deletes the row, so an unsent message is not left in the archive; an error
  // from that delete is returned instead of the send's.
  if (auto del = store::with_store(
          store, [&](store::Connection& conn) { return store::delete_sent_archive(conn, delivery_id); },
          store::store_busy_error());
      !del)
    co_return std::unexpected(del.error());
  co_return std::unexpected(sent.error());
}

// Answers {pending, uncertain} for the account, from count_sent_archives.
CommandResponse sent_archive_status(StoreMutex& store, std::string_view account_id) {
  auto counts = store::with_store(
      store, [&](store::Connection& conn) { return store::count_sent_archives(conn, account_id); },
      store::store_busy_error());
  if (!counts) return CommandResponse::failure(app_error_from_mail(counts.error()));
  json::Ordered data = json::Ordered::object();
  data["pending"] = counts->first;
  data["uncertain"] = counts->second;
  return CommandResponse::success(std::move(data));
}

// Under one lock, reads the stored message and the account that owns it, then takes the reply's To
// and Cc from reply_draft_from, given that account's address; a message of a removed account is
// NotFound.
MailResult<std::pair<std::string, std::string>> reply_recipients(StoreMutex& store, std::string_view message_id,
                                                                 bool reply_all) {
  return store::with_store(
      store,
      [&](store::Connection& conn) -> MailResult<std::pair<std::string, std::string>> {
        auto row = store::get_message_account_raw(conn, message_id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(MailError::NotFound("Original message unavailable"));
        auto accounts = store::list_accounts(conn);
        if (!accounts) return std::unexpected(accounts.error());
        const AccountConfig* account = nullptr;
        for (const auto& a : *accounts)
          if (a.id == (*row)->first) account = &a;
        if (!account) return std::unexpected(MailError::NotFound("Original mailbox unavailable"));
        const auto& raw = (*row)->second;
        auto draft = mail::reply_draft_from(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), account->email, reply_all);
        if (!draft) return std::unexpected(draft.error());
        return std::pair{draft->to, draft->cc};
      },
      store::store_busy_error());
}

// The reply recipients as a {to, cc} object for the page.
CommandResponse compose_reply(StoreMutex& store, std::string_view message_id, bool reply_all) {
  auto r = reply_recipients(store, message_id, reply_all);
  if (!r) return CommandResponse::failure(app_error_from_mail(r.error()));
  json::Ordered data = json::Ordered::object();
  data["to"] = r->first;
  data["cc"] = r->second;
  return CommandResponse::success(std::move(data));
}

}  // namespace vyr
