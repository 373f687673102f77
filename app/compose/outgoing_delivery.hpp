// The first step of every local send, the reply-recipient command, and the recording of sends in
// the sent-mail archive.
//
//   auto d = co_await prepare_outgoing_delivery(services, account_id, to, cc, subject, body, assistant);
//   auto counts = co_await record_sent_delivery(services.store, sender, *d);
//   CommandResponse r = compose_reply(store, message_id, reply_all);
//   CommandResponse s = sent_archive_status(store, account_id);
//
// The store mutex is held only for short store steps, never across a secret fetch, a token
// refresh or the SMTP exchange.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/store_lock.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"

namespace vyr {

using StoreMutex = store::StoreMutex;
using smtp::PreparedDelivery;

// The services the preparation calls (the account rules, the assistant's Gmail consent and the
// credential sources live with their own subsystems and are handed in by the application state).
struct DeliveryServices {
  StoreMutex* store = nullptr;
  // The Gmail restrictions of the account rules; an error refuses the send.
  std::function<MailResult<void>(const AccountConfig&)> ensure_gmail_supported;
  // Whether the assistant may send from this Gmail app-password account (caller holds the store).
  std::function<MailResult<bool>(store::Connection&, const AccountConfig&)> gmail_ai_consent;
  // The stored password or app password of the account (the secret store's get).
  std::function<asio::awaitable<MailResult<std::string>>(const AccountConfig&)> stored_secret;
  // A valid OAuth access token for an "oAuth2" account (refreshed when about to expire).
  std::function<asio::awaitable<MailResult<std::string>>(const AccountConfig&)> access_token;
  Clock* clock = &Clock::system();
};

// The plain-text message of a local send (From, To, optional Cc, Subject, Date, MIME headers of a
// single UTF-8 text part with 8bit transfer encoding, the body as given; quoted-printable instead
// when a line of the body is longer than the 998 bytes SMTP allows).
std::string plain_text_message(const AccountConfig& account, std::string_view to, std::string_view cc,
                               std::string_view subject, std::string_view body, std::int64_t unix_seconds);

asio::awaitable<MailResult<PreparedDelivery>> prepare_outgoing_delivery(const DeliveryServices& services,
                                                                        std::string account_id, std::string to,
                                                                        std::string cc, std::string subject,
                                                                        std::string body, bool assistant);

// Records the send in `sent_archives` around the SMTP transaction (state "sending", then
// "pending" on success, kept on an uncertain outcome, removed on a definite refusal). Gmail
// accounts are sent without recording. A delivery with a streamed body is recorded in pieces and
// sent from the recorded row, so the Sent copy holds exactly the bytes sent. Result: the account's
// counts.
struct SentArchiveCounts {
  std::uint32_t pending = 0;
  std::uint32_t uncertain = 0;
  bool operator==(const SentArchiveCounts&) const = default;
};
inline constexpr std::string_view kDeliveryIdHeader = "X-VYR-Delivery-ID";
inline constexpr std::string_view kGeneratedIdDomain = "vyr-mail.local";

asio::awaitable<MailResult<SentArchiveCounts>> record_sent_delivery(StoreMutex& store, smtp::MailSender& sender,
                                                                    const PreparedDelivery& delivery,
                                                                    Entropy& entropy = Entropy::system());

// {"pending": n, "uncertain": m} for the account (no existence check).
CommandResponse sent_archive_status(StoreMutex& store, std::string_view account_id);

// {"to": ..., "cc": ...} of a reply (or reply-all) to a stored message.
CommandResponse compose_reply(StoreMutex& store, std::string_view message_id, bool reply_all);
MailResult<std::pair<std::string, std::string>> reply_recipients(StoreMutex& store, std::string_view message_id,
                                                                 bool reply_all);

}  // namespace vyr
