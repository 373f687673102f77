// ai_thread_summary: the summary of the conversation a message belongs to. The command holds the
// application's store only to copy its path; the loader runs on a blocking worker over a
// read-only connection of its own, checks the message's mailbox and hands the hooks a
// ScopedMailAccess bound to it.
#include "app/ai/body_helpers.hpp"
#include "app/ai/contact_bodies.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {

std::expected<json::Ordered, AppError> thread_summary_loader(const std::string& store_path,
                                                             const std::string& message_id,
                                                             const std::shared_ptr<AssistantHooks>& hooks) {
  auto conn = store::Connection::open_read_only(store_path);
  if (!conn) return std::unexpected(AppError{"STORAGE", conn.error().to_string()});
  auto mailbox = resolve_message_mailbox(*conn, message_id);
  if (!mailbox) return std::unexpected(AppError{"AI_SCOPE_DENIED", mailbox.error()});
  if (auto allowed = check_ai_mailbox_scope(*conn, *mailbox); !allowed) return std::unexpected(allowed.error());
  std::shared_ptr<ScopedMailAccess> access = make_store_mail_access(*conn, *mailbox);
  auto summary = hooks->thread_summary(message_id, access);
  access.reset();  // the access borrows the connection: it goes first
  if (!summary) return std::unexpected(redact_error_message(summary.error()));
  json::Ordered out = json::Ordered::object();
  out["messageId"] = summary->message_id;
  out["messageCount"] = summary->messages;
  out["text"] = summary->summary;
  return out;
}

namespace {

asio::awaitable<void> summarise(std::string path, std::string id, std::shared_ptr<AssistantHooks> hooks, Responder r) {
  CommandResponse response = CommandResponse::failure({"INTERNAL", "join: task ended without a result"});
  try {
    // Named before the await: a temporary inside a co_await expression is not safe with every
    // compiler this builds with.
    auto job = [path = std::move(path), id = std::move(id), hooks] { return thread_summary_loader(path, id, hooks); };
    auto loaded = co_await Runtime::shared().blocking(std::move(job));
    response = loaded ? CommandResponse::success(std::move(*loaded)) : CommandResponse::failure(loaded.error());
  } catch (const std::exception& e) {
    response = CommandResponse::failure({"INTERNAL", std::string("join: ") + e.what()});
  } catch (...) {
    response = CommandResponse::failure({"INTERNAL", "join: task panicked"});
  }
  r.resolve(response);
}

}  // namespace

std::optional<CommandBody> thread_summary_command_body(std::string_view command) {
  if (command != "ai_thread_summary") return std::nullopt;
  return CommandBody([](CommandArgs&& a, Responder r) {
    const std::string id(utf8::trim(a.text("messageId")));
    if (id.empty()) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "message_id 不能为空"}));
    std::string path;
    {
      auto [conn, marked] = a.state->store.lock();
      if (marked) return r.resolve(CommandResponse::failure({"INTERNAL", "内部存储忙，请重试"}));
      path = store::database_path(*conn);
    }
    if (!a.state->assistant)
      return r.resolve(CommandResponse::failure(ai_body::no_assistant()));
    Runtime::shared().spawn(summarise(std::move(path), id, a.state->assistant, std::move(r)));
  });
}

}  // namespace vyr
