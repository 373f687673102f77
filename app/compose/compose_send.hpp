// The composer's send: checks the recipients, finds the outgoing attachments of the account,
// prepares the delivery (account, credential), builds the MIME message, puts the reply headers in
// front when the message answers a stored message, and hands it to the sent-delivery recorder,
// which records it for the Sent archive and sends it over SMTP. The message is never held whole:
// its header is built in memory, its body written in pieces with the attachments read from the
// store as it goes.
//
//   ComposeSendServices services{...};
//   MailResult<void> r = co_await compose_send(services, request);
//
// Everything before the recorder is local: a failure there sends nothing. The store mutex is never
// held across an await.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/outgoing_delivery.hpp"
#include "libs/mail-smtp/mime_builder.hpp"

namespace vyr::compose {

struct ComposeOptions {
  std::string in_reply_to;  // store id of the answered message; "" answers nothing
  std::string bcc;
  bool html = false;
  std::vector<std::string> attachment_ids;
};

struct ComposeRequest {
  std::string account_id;
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  ComposeOptions options;
};

struct ComposeSendServices {
  DeliveryServices delivery;  // its store is the state's store
  std::shared_ptr<smtp::MailSender> sender;
  // Started after a successful send with (channel, platform, version); its outcome is ignored.
  std::function<void(std::string_view, std::string_view, std::string_view)> start_product_activity;
  smtp::BuildContext build;
  Entropy* entropy = &Entropy::system();  // generated Message-IDs of recorded sends
};

inline constexpr std::size_t kMaxSendAttachments = 200;

asio::awaitable<MailResult<void>> compose_send(const ComposeSendServices& services, ComposeRequest request);

// The refusal of a request whose To, Cc or Bcc text does not read as an address list: it names the
// field and the first refused entry, cut as the argument reader cuts a value it echoes, e.g.
// INVALID_ARGUMENT "收件人地址格式不正确：lisi@@example.com" ("抄送…", "密送…" for Cc and Bcc).
// None when every field that is not blank reads. Nothing has been sent or written when it refuses.
std::optional<AppError> malformed_recipient(const ComposeRequest& request);

// The request from the command's arguments (options absent or null: all defaults).
ComposeRequest compose_request_from_args(const json::Value& args);

}  // namespace vyr::compose
