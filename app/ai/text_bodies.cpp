/*
 * Serves two assistant commands. ai_text_transform decodes the request into a TextTask and
 * resolves its scope to one mailbox under the store lock on a blocking worker. It then runs the
 * hooks' text_transform on a host task and answers the text with its target language.
 * ai_translation_preference passes the optional enabled flag to the hooks and answers their access
 * object as JSON. Hooks errors reach the caller only through redact_error_message, and a missing
 * assistant is answered before anything is spawned.
 */
#include "app/ai/text_bodies.hpp"

#include <utility>

#include "app/ai/body_helpers.hpp"
#include "app/ai/host_task.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr::ai_commands {
namespace {

using Hooks = std::shared_ptr<AssistantHooks>;

CommandResponse answer_error(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }
CommandResponse no_assistant() { return CommandResponse::failure(ai_body::no_assistant()); }
AppError invalid(std::string message) { return AppError{"INVALID_ARGUMENT", std::move(message)}; }

// Returns a pointer into v only when the key exists and holds a string. A number or null yields
// nullptr, so callers treat a wrongly typed member as absent. The pointer lives as long as v.
const std::string* text_member(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Whether either mailbox id is a Gmail app-password account.
std::expected<bool, AppError> app_password_account_among(store::Connection& conn, const std::string& a,
                                                         const std::string& b) {
  auto accounts = store::list_accounts(conn);
  if (!accounts) return std::unexpected(app_error_from_mail(accounts.error()));
  // Only the two given ids are matched against stored accounts. An id with no account never counts
  // as app-password.
  for (const auto& account : *accounts)
    if ((account.id == a || account.id == b) && account.auth_method == AuthMethod::GmailAppPassword) return true;
  return false;
}

// Steps that hold the store: the scope resolved to a mailbox.
std::expected<std::string, AppError> resolve_under_store(AppState& state, ai::TextOp op, const json::Value& scope) {
  // The lock lives until the function returns, so it covers every lookup in resolve_text_scope.
  auto [conn, marked] = state.store.lock();
  if (marked) return std::unexpected(AppError{"INTERNAL", "存储忙"});
  return resolve_text_scope(*conn, op, scope);
}

json::Ordered text_result(const std::string& text, const ai::TextTask& task) {
  json::Ordered o = json::Ordered::object();
  o["text"] = text;
  o["targetLang"] = ai::text_target_lang(task);
  return o;
}

}  // namespace

std::expected<std::string, AppError> resolve_text_scope(store::Connection& conn, ai::TextOp op, const json::Value& scope) {
  const std::string* kind = text_member(scope, "kind");
  if (kind && *kind == "reader") {
    if (op != ai::TextOp::Translate) return std::unexpected(invalid("阅读窗只支持翻译"));
    const std::string* message = text_member(scope, "messageId");
    // A reader scope without a messageId passes an empty id to the message check rather than
    // failing here.
    return check_message_scope(conn, message ? *message : std::string());
  }
  const std::string* account = text_member(scope, "accountId");
  // A missing kind, any kind other than reader or composer, or a composer scope without accountId
  // all answer the same invalid scope error.
  if (!kind || *kind != "composer" || !account) return std::unexpected(invalid("invalid scope"));
  if (auto ok = check_ai_mailbox_scope(conn, *account); !ok) return std::unexpected(ok.error());
  const std::string* origin = text_member(scope, "originMessageId");
  if (!origin) return *account;
  auto origin_mailbox = check_message_scope(conn, *origin);
  if (!origin_mailbox) return std::unexpected(origin_mailbox.error());
  // An origin in the same mailbox needs no account check. Only a cross-mailbox origin reaches the
  // app-password test below.
  if (*origin_mailbox == *account) return *account;
  auto app_password = app_password_account_among(conn, *account, *origin_mailbox);
  if (!app_password) return std::unexpected(app_password.error());
  if (*app_password) return std::unexpected(AppError{"AI_SCOPE_DENIED", "Gmail AI text must stay in its original mailbox"});
  return *account;
}

// Empty text is accepted here; the blank check runs later. A null glossary counts as absent, a
// malformed glossary rejects the whole request, and a non-string targetLang is ignored.
std::optional<ai::TextTask> text_task_from_request(const json::Value& request) {
  const std::string* op_name = text_member(request, "op");
  const std::string* text = text_member(request, "text");
  if (!op_name || !text) return std::nullopt;
  auto op = ai::text_op_from_name(*op_name);
  if (!op) return std::nullopt;
  ai::TextTask task;
  task.op = *op;
  task.text = *text;
  if (const std::string* lang = text_member(request, "targetLang")) task.target_lang = *lang;
  if (auto g = request.find("glossary"); g != request.end() && !g->is_null()) {
    auto terms = ai::glossary_from_json(*g);
    if (!terms) return std::nullopt;
    task.glossary = std::move(*terms);
  }
  return task;
}

std::optional<CommandBody> text_command_body(std::string_view command) {
  if (command == "ai_text_transform") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      std::optional<ai::TextTask> task;
      if (const json::Value* req = args.value("req")) task = text_task_from_request(*req);
      const json::Value* scope_arg = args.value("scope");
      if (!task || !scope_arg) return r.resolve(CommandResponse::failure(invalid("invalid text request")));
      std::shared_ptr<AppState> state = args.state;
      if (!state || !state->assistant) return r.resolve(no_assistant());
      Runtime::shared().spawn([r = std::move(r), state, task = std::move(*task), scope = *scope_arg]() mutable
                              -> asio::awaitable<void> {
        // The store wait and the lookups run off the runtime's task threads. Each awaited job is
        // named before its await (a temporary inside an await expression is not safe with every
        // compiler this builds with).
        auto lookup = [state, op = task.op, scope] { return resolve_under_store(*state, op, scope); };
        auto mailbox = co_await Runtime::shared().blocking(std::move(lookup));
        if (!mailbox) co_return r.resolve(CommandResponse::failure(mailbox.error()));
        // The blank check follows the scope lookup. A request with both a bad scope and empty text
        // therefore reports the scope error.
        if (utf8::trim(task.text).empty()) co_return r.resolve(CommandResponse::failure(invalid("待处理文本不能为空")));
        Hooks hooks = state->assistant;
        auto work = run_host_task<std::string>([hooks, mailbox = *mailbox, task] { return hooks->text_transform(mailbox, task); });
        auto answer = co_await std::move(work);
        r.resolve(answer ? CommandResponse::success(text_result(*answer, task)) : answer_error(answer.error()));
      });
    });
  }
  if (command == "ai_translation_preference") {
    return CommandBody([](CommandArgs&& args, Responder r) {
      Hooks hooks = args.state ? args.state->assistant : nullptr;
      if (!hooks) return r.resolve(no_assistant());
      // enabled is passed to the hooks exactly as read from the arguments, including when it is
      // absent.
      Runtime::shared().spawn([r = std::move(r), hooks, enabled = args.opt_bool("enabled")]() mutable
                              -> asio::awaitable<void> {
        auto work = run_host_task<ai::TranslationAccess>([hooks, enabled] { return hooks->translation_preference(enabled); });
        auto access = co_await std::move(work);
        r.resolve(access ? CommandResponse::success(access->to_json()) : answer_error(access.error()));
      });
    });
  }
  return std::nullopt;
}

}  // namespace vyr::ai_commands
