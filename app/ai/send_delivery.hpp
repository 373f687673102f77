// Delivery of assistant drafts: the approval and binding of the hooks (mail-ai/send), then the
// mail-center outbound request for "center:" mailboxes or the recorded SMTP send for local
// accounts, and the booking of the outcome; and the reconciliation of a send whose outcome stayed
// open (the mail-center's outbound listing, or the account's Sent folder for a local send).
//
//   auto decision = co_await deliver_ai_draft(state, request, services);
//   auto answer = co_await reconcile_ai_send(state, center_runtime, "center-<draft id>", services);
//
// Once a send is bound nothing here sends it a second time: every path afterwards books an
// outcome or leaves the fact "dispatched" and answers an error. Blocking work (the hooks' SQLite,
// the mail-center requests) runs on the blocking pool; no lock is held across a network call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/compose/outgoing_delivery.hpp"
#include "app/sync/sent_archive.hpp"
#include "libs/common/json.hpp"
#include "mail-ai/send/send_types.hpp"

namespace vyr {

namespace center {
class Runtime;
}

struct AiDeliveryServices {
  DeliveryServices delivery;  // the local route's preparation (its store is the state's store)
  std::shared_ptr<smtp::MailSender> sender;
  Entropy* entropy = &Entropy::system();
  // The Sent-folder search of a local reconciliation (credentials, waits).
  sync::SentArchiveOptions sent_search;
  // Runs right after the send is bound, before anything leaves the machine (tests stop here).
  std::function<void(const ai::BoundDispatch&)> after_binding;
};

// The services from the state: its store, SMTP sender and secret store; OAuth tokens through the
// state's token cache.
AiDeliveryServices default_ai_delivery_services(const std::shared_ptr<AppState>& state);

inline constexpr std::size_t kCenterSubjectLimit = 500;
inline constexpr std::size_t kCenterBodyLimit = 1'048'576;
inline constexpr std::size_t kCenterRecipientLimit = 50;

// The mail-center outbound request body of a send (members in name order), or nothing when the
// request breaks one of the route's rules (draft id, sizes, recipients, header breaks).
std::optional<json::Value> center_outbound_body(const ai::SendRequest& request, const std::string& mailbox);

asio::awaitable<std::expected<ai::SendDecision, AppError>> deliver_ai_draft(std::shared_ptr<AppState> state,
                                                                           ai::SendRequest request,
                                                                           const AiDeliveryServices& services);

// {"reference", "state"} of a reconciled send; other references go to the hooks' reconciliation
// of managed requests.
asio::awaitable<std::expected<json::Value, AppError>> reconcile_ai_send(std::shared_ptr<AppState> state,
                                                                       std::shared_ptr<center::Runtime> runtime,
                                                                       std::string reference,
                                                                       const AiDeliveryServices& services);

}  // namespace vyr
