/*
 * Runs the `ai_chat` command in three stages. The arrival hook parses the raw payload and
 * announces the turn's operation id to the chat object. The body checks the request, reads only
 * the store's file path under the store mutex, and spawns a coroutine that awaits a blocking job.
 * That job opens its own read-only connection, checks the mailbox scope and runs the turn,
 * emitting each chat event to the page. The arrival holder moves into the job and is released when
 * the turn ends. Errors reaching the page are redacted, and exceptions become fixed INTERNAL
 * errors.
 */
#include "app/ai/chat_bodies.hpp"

#include <cstdio>
#include <utility>

#include "app/ai/body_helpers.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

// Wraps the code and message in an AiError so that app errors pass through the same redaction as
// assistant errors.
AppError redacted(const AppError& e) { return redact_error_message(AiError{e.code, e.message}); }

// Returns an empty string for a non-object, a missing key or a non-string value, so callers treat
// all three as absent.
std::string member_text(const json::Value& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string chat_event_payload(const std::string& session_id, const std::string& operation_id,
                               const std::string& account_id, const ai::ChatEvent& event) {
  json::Ordered payload = json::Ordered::object();
  payload["accountId"] = account_id;
  payload["event"] = ai::chat_event_json(event);
  payload["operationId"] = operation_id;
  payload["sessionId"] = session_id;
  return json::write(payload);
}

std::expected<void, AppError> chat_blocking_task(const std::string& store_path, const std::string& account_id,
                                                 const ChatTurn& turn, AssistantChat& chat,
                                                 std::shared_ptr<AppHandle> app) {
  std::fputs("[ai_chat] blocking: opening read-only db\n", stderr);
  // Opens a connection of its own from the path, so the turn never holds the shared store mutex
  // while the model runs.
  auto conn = store::Connection::open_read_only(store_path);
  if (!conn) return std::unexpected(AppError{"STORAGE", conn.error().to_string()});
  // The mailbox scope is checked before any mail access object is built for the account.
  if (auto allowed = check_ai_mailbox_scope(*conn, account_id); !allowed) return std::unexpected(allowed.error());
  std::fputs("[ai_chat] blocking: db open, calling chat\n", stderr);
  std::unique_ptr<ScopedMailAccess> access = make_store_mail_access(*conn, account_id);
  // With a null `app`, events are dropped and the turn still runs.
  ChatEventSink sink = [&](ai::ChatEvent event) {
    if (app) app->emit(kChatEventName, chat_event_payload(turn.session_id, turn.operation_id, account_id, event));
  };
  auto ran = chat.run_turn(turn, *access, sink);
  // Only the code and message of the chat error are carried over into the AppError.
  if (!ran) return std::unexpected(AppError{ran.error().code, ran.error().message});
  return {};
}

std::optional<CommandBody> chat_command_body(std::string_view command) {
  if (command != "ai_chat") return std::nullopt;
  return CommandBody([](CommandArgs&& a, Responder r) {
    // A static empty object gives the references below something to bind to when `request` or
    // `turn` is missing or is not an object.
    static const json::Value kEmpty = json::Value::object();
    const json::Value& request = a.value("request") ? *a.value("request") : kEmpty;
    const json::Value& turn_json = request.is_object() && request.contains("turn") ? request["turn"] : kEmpty;
    std::string account_id = member_text(request, "accountId");
    // The message is trimmed first, so a message of only whitespace is rejected as empty.
    std::string message(utf8::trim(member_text(turn_json, "userMessage")));
    if (message.empty()) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "消息不能为空"}));
    // A missing operation or session id becomes an empty string; only the message is required.
    ChatTurn turn{member_text(turn_json, "operationId"), std::move(message), member_text(turn_json, "sessionId")};

    std::shared_ptr<AssistantChat> chat = a.state && a.state->assistant ? a.state->assistant->chat_runner() : nullptr;
    if (!chat) return r.resolve(CommandResponse::failure(ai_body::no_assistant()));
    std::string path;
    {
      // The lock is held only long enough to read the database path. A marked store fails the
      // command at once instead of waiting.
      auto [conn, marked] = a.state->store.lock();
      if (marked) return r.resolve(CommandResponse::failure({"INTERNAL", "存储忙"}));
      path = store::database_path(*conn);
    }
    std::fputs("[ai_chat] dispatching to chat impl\n", stderr);

    // The announcement of the turn's operation id ends with the turn: a stop after that is too late.
    auto job = [path = std::move(path), account_id = std::move(account_id), turn = std::move(turn), chat,
                app = a.app, announced = std::move(a.arrival)]() mutable -> std::expected<void, AppError> {
      // This default stays as the answer if the task throws, because the catch block leaves `out`
      // untouched.
      std::expected<void, AppError> out = std::unexpected(AppError{"INTERNAL", "join: task panicked"});
      try {
        out = chat_blocking_task(path, account_id, turn, *chat, app);
      } catch (...) {
        // Nothing of the exception reaches the page.
      }
      // The holder is released after the turn on every path, exceptions included, which ends the
      // announcement of the operation id.
      announced.reset();
      return out;
    };
    Runtime::shared().spawn([r = std::move(r), job = std::move(job)]() mutable -> asio::awaitable<void> {
      // The same pattern applies here: an exception while awaiting the blocking pool leaves this
      // "cancelled" error as the answer.
      std::expected<void, AppError> out = std::unexpected(AppError{"INTERNAL", "join: task cancelled"});
      try {
        out = co_await Runtime::shared().blocking(std::move(job));
      } catch (...) {
      }
      // A successful turn answers only `true`; the content itself reaches the page through the
      // emitted events.
      r.resolve(out ? CommandResponse::success(true) : CommandResponse::failure(redacted(out.error())));
    });
  });
}

std::optional<ArrivalHook> chat_command_arrival(std::string_view command) {
  if (command != "ai_chat") return std::nullopt;
  return ArrivalHook([](const InvokePayload& payload, const std::shared_ptr<AppState>& state) -> std::shared_ptr<void> {
    // Every early null return means nothing is announced; the body still runs and does its own
    // checks.
    if (!state || !state->assistant || payload.kind != InvokePayload::Kind::Json) return nullptr;
    auto doc = json::read(payload.body);
    if (!doc || !doc->is_object()) return nullptr;
    auto request = doc->find("request");
    if (request == doc->end() || !request->is_object()) return nullptr;
    auto turn = request->find("turn");
    if (turn == request->end()) return nullptr;
    std::string operation_id = member_text(*turn, "operationId");
    // An empty id or one longer than 256 bytes is not announced.
    if (operation_id.empty() || operation_id.size() > 256) return nullptr;
    std::shared_ptr<AssistantChat> chat = state->assistant->chat_runner();
    return chat ? chat->announce_turn(operation_id) : nullptr;
  });
}

}  // namespace vyr
