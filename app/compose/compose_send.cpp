#include "app/compose/compose_send.hpp"

#include <set>

#include "app/compose/drafts.hpp"
#include "app/compose/stored_message.hpp"
#include "libs/common/json_record.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-smtp/address_list.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/storage/drafts.hpp"
#include "libs/mail-core/storage/envelopes.hpp"

namespace vyr::compose {
namespace {

std::string text_of(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Steps under the store mutex: the attachments of the account, in the given order, described
// (their contents are read while the message is written).
MailResult<std::vector<smtp::AttachmentRef>> find_attachments(store::Connection& conn, const std::string& account_id,
                                                              const std::vector<std::string>& ids) {
  if (ids.size() > kMaxSendAttachments) return std::unexpected(MailError::InvalidArgument("Too many attachments"));
  std::vector<smtp::AttachmentRef> out;
  out.reserve(ids.size());
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    // A repeated id is refused before its row is read.
    if (!seen.insert(id).second) return std::unexpected(MailError::InvalidArgument("Duplicate attachment ID"));
    auto row = store::outgoing_attachment_info(conn, id, account_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(MailError::NotFound("Attachment unavailable for this account"));
    auto& a = **row;
    total += a.size;
    if (total > kMaxAttachmentTotal)
      return std::unexpected(MailError::InvalidArgument("Attachments exceed 50 MiB in total"));
    out.push_back({std::move(a.filename), std::move(a.mime), a.size, a.rowid});
  }
  return out;
}

}  // namespace

std::optional<AppError> malformed_recipient(const ComposeRequest& request) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"收件人", &request.to}, {"抄送", &request.cc}, {"密送", &request.options.bcc}};
  for (const auto& [name, text] : fields)
    if (auto refused = smtp::malformed_recipient_text(name, *text)) return AppError{"INVALID_ARGUMENT", std::move(*refused)};
  return std::nullopt;
}

ComposeRequest compose_request_from_args(const json::Value& args) {
  ComposeRequest r;
  r.account_id = text_of(args, "accountId");
  r.to = text_of(args, "to");
  r.cc = text_of(args, "cc");
  r.subject = text_of(args, "subject");
  r.body = text_of(args, "body");
  if (auto it = args.find("options"); it != args.end() && it->is_object()) {
    const json::Value& o = *it;
    r.options.in_reply_to = text_of(o, "inReplyTo");
    r.options.bcc = text_of(o, "bcc");
    if (auto h = o.find("html"); h != o.end() && h->is_boolean()) r.options.html = h->get<bool>();
    if (auto a = o.find("attachmentIds"); a != o.end() && a->is_array())
      for (const auto& id : *a)
        if (id.is_string()) r.options.attachment_ids.push_back(id.get<std::string>());
  }
  return r;
}

asio::awaitable<MailResult<void>> compose_send(const ComposeSendServices& services, ComposeRequest req) {
  using Err = std::unexpected<MailError>;
  // 1. At least one recipient; nothing else about the addresses is checked here.
  if (utf8::trim(req.to).empty() && utf8::trim(req.cc).empty() && utf8::trim(req.options.bcc).empty())
    co_return Err(MailError::InvalidArgument("At least one recipient is required"));
  if (!services.delivery.store || !services.sender) co_return Err(MailError::Internal("mail sender unavailable"));
  StoreMutex& store = *services.delivery.store;

  // 2-5. Attachments, found while the store mutex is held.
  std::string store_path;
  auto attachments = store::with_store(
      store,
      [&](store::Connection& conn) {
        store_path = store_file(conn);
        return find_attachments(conn, req.account_id, req.options.attachment_ids);
      },
      store::store_busy_error());
  if (!attachments) co_return Err(attachments.error());

  // 6. Account, Gmail rules, credential.
  auto prepared = co_await prepare_outgoing_delivery(services.delivery, req.account_id, req.to, req.cc, req.subject,
                                                     req.body, false);
  if (!prepared) co_return Err(prepared.error());
  PreparedDelivery delivery = std::move(*prepared);

  // 7. The MIME message replaces the plain-text one: its header here, its body written in pieces
  // (the attachments are read from the store each time it is written).
  auto built = smtp::build_outgoing_stream(delivery.account, req.to, req.cc, req.options.bcc, req.subject, req.body,
                                           req.options.html, std::move(*attachments),
                                           stored_attachment_opener(store, store_path), services.build);
  if (!built) co_return Err(built.error());

  // 8. Reply headers in front when the message answers a stored one (an id of blanks is given).
  if (!req.options.in_reply_to.empty()) {
    auto row = store::with_store(
        store, [&](store::Connection& conn) { return store::get_message_account_raw(conn, req.options.in_reply_to); },
        store::store_busy_error());
    if (!row) co_return Err(row.error());
    if (!*row) co_return Err(MailError::NotFound("Original message unavailable"));
    const auto& raw = (*row)->second;
    auto headers = mail::reply_headers(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (!headers) co_return Err(headers.error());
    delivery.raw = std::move(*headers) + built->header;
  } else {
    delivery.raw = std::move(built->header);
  }
  delivery.body = std::move(built->body);

  // 9. Recorded for the Sent archive and sent.
  auto recorded = co_await record_sent_delivery(store, *services.sender, delivery, *services.entropy);
  if (!recorded) co_return Err(recorded.error());

  // 10. The product-activity report never changes the answer.
  if (services.start_product_activity) services.start_product_activity("stable", "macos", "0.3.0");
  co_return MailResult<void>{};
}

}  // namespace vyr::compose
