/*
 * Maps compose command names to dispatcher bodies. Every body except compose_send calls one
 * synchronous store function and resolves its responder at once. send_body builds the delivery
 * services on each call and checks the recipients. It then either blocks on the shared runtime,
 * when called from outside that runtime, or spawns the send and resolves later.
 * register_compose_bodies walks the name table, asks compose_command_body for each body and
 * installs it.
 */
#include "app/compose/compose_bodies.hpp"

#include <array>

#include "app/ai/gmail_consent.hpp"
#include "app/compose/drafts.hpp"
#include "app/compose/outgoing_attachments.hpp"
#include "app/compose/outgoing_delivery.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

// The names register_compose_bodies installs; each has a branch in compose_command_body, and a
// name without one would be skipped silently.
constexpr std::array<std::string_view, 8> kComposeCommands = {
    "draft_list",     "draft_save",  "draft_delete",        "compose_attachment_add", "compose_attachment_remove",
    "compose_send",   "compose_reply", "sent_archive_status", };

CommandBody send_body(ComposeServicesFactory factory) {
  return [factory = std::move(factory)](CommandArgs&& args, Responder responder) {
    auto state = args.state;
    // The factory runs once per send, so services built from changed state are picked up; an empty
    // factory means the defaults, which carry no OAuth token source.
    compose::ComposeSendServices services = factory ? factory(state) : default_compose_services(state);
    compose::ComposeRequest request = compose::compose_request_from_args(args.args);
    // A malformed address is answered with its own name before anything else is looked at.
    if (auto refused = compose::malformed_recipient(request)) {
      responder.resolve(CommandResponse::failure(std::move(*refused)));
      return;
    }
    auto answer = [](const MailResult<void>& sent) {
      return sent ? CommandResponse::success(true) : CommandResponse::failure(app_error_from_mail(sent.error()));
    };
    Runtime& runtime = Runtime::shared();
    // Outside the runtime thread the send completes before this body returns. Inside, the send is
    // spawned and the body returns at once, and the responder is resolved when the coroutine
    // finishes.
    if (!runtime.running_in_this_thread()) {
      // A caller outside the runtime (a headless harness) gets its answer before the call returns.
      responder.resolve(answer(runtime.block_on(compose::compose_send(services, std::move(request)))));
      return;
    }
    // The spawned coroutine takes the responder by shared pointer, and its copy of `state` keeps
    // the application state alive until the send ends.
    auto shared = std::make_shared<Responder>(std::move(responder));
    runtime.spawn([state, services = std::move(services), request = std::move(request), shared,
                   answer]() mutable -> asio::awaitable<void> {
      shared->resolve(answer(co_await compose::compose_send(services, std::move(request))));
    });
  };
}

}  // namespace

compose::ComposeSendServices default_compose_services(
    const std::shared_ptr<AppState>& state,
    std::function<asio::awaitable<MailResult<std::string>>(const AccountConfig&)> access_token) {
  compose::ComposeSendServices s;
  s.delivery.store = &state->store;
  s.delivery.ensure_gmail_supported = [](const AccountConfig& a) { return ensure_gmail_supported(a); };
  s.delivery.gmail_ai_consent = [](store::Connection& conn, const AccountConfig& a) -> MailResult<bool> {
    auto snapshot = gmail_ai_consent_snapshot(conn, a);
    if (!snapshot) return std::unexpected(snapshot.error());
    // Consent is true exactly when the snapshot holds a value; a store error is passed on, not
    // read as false.
    return snapshot->has_value();
  };
  // The stored callbacks hold only a weak pointer, so the services never keep the state alive.
  // Once it is gone, the secret lookup answers NeedsReauth and activity reports are dropped.
  std::weak_ptr<AppState> weak = state;
  s.delivery.stored_secret = [weak](const AccountConfig& a) -> asio::awaitable<MailResult<std::string>> {
    auto st = weak.lock();
    if (!st || !st->secret_store) co_return std::unexpected(MailError::NeedsReauth());
    co_return co_await st->secret_store->get(a.id);
  };
  s.delivery.access_token = std::move(access_token);
  // The sender is copied from the state when the services are built; a later change in the state
  // does not reach them.
  s.sender = state->smtp_sender;
  s.start_product_activity = [weak](std::string_view channel, std::string_view platform, std::string_view version) {
    if (auto st = weak.lock(); st && st->assistant) {
      st->assistant->start_product_activity(std::string(channel), std::string(platform), std::string(version));
    }
  };
  return s;
}

std::optional<CommandBody> compose_command_body(std::string_view command, ComposeServicesFactory factory) {
  using namespace compose;
  if (command == "draft_list")
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(draft_list(a.state->store, a.text("accountId"))); });
  if (command == "draft_save") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      const json::Value* v = a.value("draft");
      // A missing `draft` field is turned into the same kind of text error as a malformed one, so
      // both are rejected below rather than resolved.
      auto draft = v ? draft_from_json(*v) : std::unexpected(std::string("missing field `draft`"));
      // A malformed attachment entry is an argument the command cannot read: rejected, no envelope.
      if (!draft) return r.reject(invalid_args_text("draft", "draft_save", draft.error()));
      r.resolve(draft_save(a.state->store, std::move(*draft)));
    });
  }
  if (command == "draft_delete")
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(draft_delete(a.state->store, a.text("id"))); });
  if (command == "compose_attachment_add") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      const json::Value* content = a.value("content");
      std::string_view text;
      // A missing or non-string `content` is passed on as an empty view.
      if (content && content->is_string()) text = content->get_ref<const std::string&>();
      r.resolve(compose_attachment_add(a.state->store, a.text("accountId"), a.text("filename"), text));
    });
  }
  if (command == "compose_attachment_remove") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(compose_attachment_remove(a.state->store, a.text("accountId"), a.text("id")));
    });
  }
  if (command == "compose_send") return send_body(std::move(factory));
  if (command == "compose_reply") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(compose_reply(a.state->store, a.text("messageId"), a.flag("replyAll")));
    });
  }
  if (command == "sent_archive_status") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(sent_archive_status(a.state->store, a.text("accountId")));
    });
  }
  return std::nullopt;
}

bool register_compose_bodies(Dispatcher& dispatcher, ComposeServicesFactory factory) {
  bool ok = true;
  for (std::string_view name : kComposeCommands) {
    auto body = compose_command_body(name, factory);
    // register_body is called before `&& ok`, so every name is still installed after an earlier
    // failure; `ok` only remembers that one failed.
    if (body) ok = dispatcher.register_body(name, std::move(*body)) && ok;
  }
  return ok;
}

}  // namespace vyr
