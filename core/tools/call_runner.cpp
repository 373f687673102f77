/*
 * Runs one product call inside an open session. run checks the budget, profile, overlay and
 * context sizes, builds the layered conversation, then loops provider rounds and, for tool
 * sessions, tool rounds until a completion without tool calls arrives. Each provider round builds
 * one wire request and sends it through the session's transport, repeating only for auth
 * refreshes; a fixed status table sorts the answer into decode, refresh, reject or unconfirmed.
 * CallState carries the conversation, seen call ids and tool records across rounds. The audit log
 * gets a pending entry per attempt or dispatch, updated as outcomes arrive. Cancellation is polled
 * between steps and overrides any result.
 */
#include "core/tools/call_runner.hpp"

#include "core/model/claude.hpp"
#include "core/model/model_history.hpp"
#include "core/model/openai_chat.hpp"
#include "core/model/openai_responses.hpp"
#include "core/model/wire_stream.hpp"
#include "core/packs/display_overlay.hpp"
#include "core/packs/sha256.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core {

namespace {

using model::Json;
using model::ModelCompletion;
using model::ModelMessage;
using model::ModelRequest;
using Kind = ProductError::Kind;

// ToolSession exists only here. The public CallMode has just Text and Structured, and
// execute_tool_session selects this mode.
enum class Mode { Text, Structured, ToolSession };

std::unexpected<ProductError> fail(Kind kind) { return std::unexpected(ProductError::of(kind)); }
std::unexpected<ProductError> pack(PackError kind) { return std::unexpected(ProductError::pack_rejected(kind)); }

// The same flag is handed to the transport, the schema check and tool dispatch, so one flag stops
// all of them.
bool cancelled(const ProductSession& s) { return s.cancel_flag->load(std::memory_order_acquire); }

// Only the system text and message roles and contents are passed to the estimator; tool
// definitions in the request are not.
std::uint64_t estimate(const ProductSession& s, const ModelRequest& request) {
  std::vector<EstimateMessage> messages;
  messages.reserve(request.messages.size());
  for (const auto& m : request.messages) messages.push_back({m.role, m.content});
  std::optional<std::string_view> system;
  if (request.system) system = *request.system;
  return s.estimator->estimate_request(system, messages);
}

// Holds references to the session, budget and audit log, so it must not outlive run, which creates
// it as a local.
struct CallState {
  ProductSession& session;
  const Budget& budget;
  AuditLog& audit;
  Mode mode;
  ModelRequest conversation;
  std::set<std::string> seen_call_ids;
  std::vector<ToolOutcomeRecord> tools;
  // Text and Structured both report "single". This string also feeds the idempotency key, so
  // changing it changes every reference.
  const char* operation() const { return mode == Mode::ToolSession ? "tool_session" : "single"; }
};

TokenUsage audit_usage(const model::TokenUsage& u) { return TokenUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens}; }

// The provider request of one round: the wire body for the session's protocol, checked against the
// budget, under a fresh round reference that every attempt of the round reuses as its idempotency key.
std::expected<TransportRequest, ProductError> build_provider_request(CallState& call) {
  ProductSession& s = call.session;
  const ModelRequest& request = call.conversation;
  // A blank model name or a zero output limit is reported as an invalid provider response, not as
  // a pack error.
  if (utf8::is_blank(s.wire.model) || call.budget.max_output_tokens == 0) return fail(Kind::InvalidProviderResponse);
  std::expected<Json, model::ModelError> built;
  std::string path;
  switch (s.wire.protocol) {
    case WireProtocol::OpenAiChat:
      built = model::chat_completions_request_body(request, {"", s.wire.model});
      path = "/chat/completions";
      break;
    case WireProtocol::OpenAiResponses:
      built = model::responses_request_body(request, {s.wire.model});
      path = "/responses";
      break;
    case WireProtocol::AnthropicMessages:
      built = model::claude_request_body(request, {s.wire.model, call.budget.max_output_tokens});
      path = "/messages";
      break;
  }
  if (!built) return fail(Kind::InvalidProviderResponse);
  Json body = std::move(*built);
  const bool sse = s.wire.response_mode == ResponseMode::Sse;
  // Written after the builder runs, so it overrides any limit the builder set. The responses
  // protocol uses a different field name.
  body[s.wire.protocol == WireProtocol::OpenAiResponses ? "max_output_tokens" : "max_tokens"] = call.budget.max_output_tokens;
  body["stream"] = sse;
  // Streaming chat requests ask for usage so that decoded completions can carry token counts for
  // the output budget check.
  if (sse && s.wire.protocol == WireProtocol::OpenAiChat) body["stream_options"] = Json{{"include_usage", true}};
  const std::string body_text = json::write_compact(body);
  // run has already ensured context exceeds reserved, so this cannot wrap. For example, context
  // 8192 and reserved 1024 give a window of 7168.
  const std::uint64_t window = call.budget.context_tokens - call.budget.reserved_output_tokens;
  // Takes the larger of the message estimate and the serialized body's estimate. Growth from tool
  // results or wire framing is therefore caught on every round.
  if (std::max(estimate(s, request), s.estimator->estimate_text(body_text)) > window)
    return fail(Kind::RequestBudgetExceeded);
  // The number is taken only after the budget check passes.
  const std::uint64_t counter = s.next_request_number();

  TransportRequest tr;
  tr.origin = s.origin;
  tr.product = s.scope.product;
  tr.environment = s.scope.environment;
  tr.principal = s.scope.principal;
  tr.resource = s.scope.resource;
  tr.epoch = s.scope.epoch;
  tr.operation = call.operation();
  tr.session_id = s.session_id;
  tr.authorization = s.authorization;
  // Hashes session, counter, operation and body, so every attempt of this round reuses the key
  // while the next round gets a new one.
  tr.idempotency_key = request_reference(s.session_id, counter, call.operation(), body_text);
  tr.path = std::move(path);
  tr.headers = {{"Content-Type", "application/json"}};
  if (s.wire.protocol == WireProtocol::AnthropicMessages) tr.headers["anthropic-version"] = "2023-06-01";
  tr.body = std::move(body);
  tr.response_mode = s.wire.response_mode;
  tr.timeout_ms = s.limits.host_timeout_ms;
  return tr;
}

// What a provider's HTTP status means for the attempt. A rejection is audited as such; an unconfirmed
// answer leaves its audit entry pending, since the provider may have done the work.
enum class StatusVerdict : std::uint8_t { Decode, RefreshAuth, Reject, Unconfirmed };
// A status takes the first rule whose inclusive range contains it.
struct StatusRule {
  std::uint16_t first, last;
  StatusVerdict verdict;
  TransportError::Kind rejection = TransportError::Kind::InvalidRequest;
};
// Timeouts and server errors are unconfirmed because the provider may already have produced
// output. Redirects count as origin violations.
constexpr StatusRule kStatusTable[] = {
    {200, 299, StatusVerdict::Decode},
    {300, 399, StatusVerdict::Reject, TransportError::Kind::OriginViolation},
    {401, 401, StatusVerdict::RefreshAuth},
    {402, 402, StatusVerdict::Reject, TransportError::Kind::InsufficientBalance},
    {403, 403, StatusVerdict::Reject, TransportError::Kind::Forbidden},
    {408, 408, StatusVerdict::Unconfirmed},
    {429, 429, StatusVerdict::Reject, TransportError::Kind::RateLimited},
    {500, 599, StatusVerdict::Unconfirmed},
};
// Any status the table does not list.
constexpr StatusRule kOtherStatus{0, 0, StatusVerdict::Reject, TransportError::Kind::InvalidRequest};

// Worked cases: 503 falls in 500–599 and is unconfirmed, 401 asks for a refresh, and 404 matches
// nothing and is rejected as InvalidRequest.
const StatusRule& status_rule(std::uint16_t status) {
  for (const auto& rule : kStatusTable)
    if (status >= rule.first && status <= rule.last) return rule;
  return kOtherStatus;
}

// One attempt's end: the completion or the error that ends the round, or an expired authorization
// that the host refreshes before the same request is sent again.
struct AttemptEnd {
  // The default is a failure, so an AttemptEnd that only signals a refresh carries no usable
  // completion.
  std::expected<ModelCompletion, ProductError> result = fail(Kind::InvalidProviderResponse);
  bool refresh_auth = false;
};

AttemptEnd refresh_auth() { return AttemptEnd{fail(Kind::InvalidProviderResponse), true}; }

// Judges one transport outcome and records it on the attempt's audit entry.
AttemptEnd judge_outcome(CallState& call, std::size_t entry, const std::string& reference, const TransportOutcome& outcome) {
  const ProductSession& s = call.session;
  // Unconfirmed endings do not update the audit entry themselves, so it stays pending unless the
  // caller path marked it first.
  auto unconfirmed = [&](const std::string& ref) { return AttemptEnd{std::unexpected(ProductError::unconfirmed(ref))}; };
  auto rejected = [&](TransportError error) {
    call.audit.update(entry, "rejected");
    return AttemptEnd{std::unexpected(ProductError::transport_rejected(error))};
  };
  if (const auto* done = std::get_if<transport_outcome::Completed>(&outcome)) {
    const StatusRule& rule = status_rule(done->response.status);
    switch (rule.verdict) {
      case StatusVerdict::Decode: {
        auto decoded = model::decode_provider_response(s.wire.response_mode, s.wire.protocol, done->response);
        // A 2xx body that fails to decode counts as unconfirmed, since the provider accepted the
        // request.
        if (!decoded) return unconfirmed(reference);
        call.audit.update(entry, "completed", decoded->usage ? std::optional(audit_usage(*decoded->usage)) : std::nullopt);
        return AttemptEnd{std::move(*decoded)};
      }
      // The attempt is audited as rejected, but the round continues with a new attempt under the
      // same key.
      case StatusVerdict::RefreshAuth:
        call.audit.update(entry, "rejected");
        return refresh_auth();
      // Rejections that come from the status table are never marked retry-safe.
      case StatusVerdict::Reject: return rejected(TransportError{rule.rejection, false});
      case StatusVerdict::Unconfirmed: return unconfirmed(reference);
    }
  }
  if (const auto* rej = std::get_if<transport_outcome::Rejected>(&outcome)) {
    switch (rej->error.kind) {
      case TransportError::Kind::AuthExpired:
        call.audit.update(entry, "rejected");
        return refresh_auth();
      // A dropped connection is audited as rejected, yet the round still ends unconfirmed because
      // the request may have reached the provider.
      case TransportError::Kind::Disconnected:
        call.audit.update(entry, "rejected");
        return unconfirmed(reference);
      default: return rejected(rej->error);
    }
  }
  // The host's own reference is reported here instead of the round reference.
  if (const auto* pending = std::get_if<transport_outcome::PendingUnknown>(&outcome)) return unconfirmed(pending->request_ref);
  return unconfirmed(reference);  // the bridge failed: the request may have gone out
}

// One provider round: the request is built once and sent until an attempt ends the round; an expired
// authorization sends it again, up to the session's refresh limit. Cancellation is checked before each
// send and after each answer, so a cancelled call never starts an attempt nor keeps a late result.
std::expected<ModelCompletion, ProductError> provider_round(CallState& call) {
  ProductSession& s = call.session;
  auto request = build_provider_request(call);
  if (!request) return std::unexpected(request.error());
  // Attempts are numbered from 1. The number is stamped on the request each time, while the
  // idempotency key stays fixed.
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (cancelled(s)) return fail(Kind::Cancelled);
    request->attempt = attempt;
    const std::size_t entry = call.audit.record_pending("model", request->idempotency_key);
    const TransportOutcome outcome = s.transport->send(*request, *s.cancel_flag);
    AttemptEnd end = judge_outcome(call, entry, request->idempotency_key, outcome);
    // Checked after judging, so a late completion is dropped even though its audit entry may
    // already say completed.
    if (cancelled(s)) return fail(Kind::Cancelled);
    if (end.refresh_auth) {
      // With max_auth_refreshes 2, attempts 1 and 2 may refresh, and a refresh asked for on
      // attempt 3 ends the call. At most three sends happen.
      if (attempt > s.limits.max_auth_refreshes) return fail(Kind::AuthRefreshLimitReached);
      continue;
    }
    // Only a successful completion that reports usage is checked here.
    if (end.result && end.result->usage && end.result->usage->completion_tokens > call.budget.max_output_tokens)
      return fail(Kind::OutputBudgetExceeded);
    return std::move(end.result);
  }
}

std::expected<void, ProductError> tool_round(CallState& call, const ModelCompletion& completion) {
  ProductSession& s = call.session;
  std::vector<Json> arguments;
  for (const auto& tc : completion.tool_calls) {
    // Refuses a call id repeated within this completion or seen in any earlier round of the call.
    if (!call.seen_call_ids.insert(tc.id).second) return fail(Kind::ToolRejected);
    if (utf8::is_blank(tc.id)) return fail(Kind::ToolRejected);
    auto schema = s.tool_schemas.find(tc.name);
    if (schema == s.tool_schemas.end()) return fail(Kind::ToolRejected);
    Json args;
    if (!model::is_json_object_text(tc.arguments, &args)) return fail(Kind::ToolRejected);
    // A listed tool whose schema pointer is empty is refused rather than dispatched unchecked.
    if (!schema->second) return fail(Kind::ToolRejected);
    const SchemaVerdict verdict = schema->second->check(args, s.cancel_flag.get());
    if (verdict == SchemaVerdict::Cancelled) return fail(Kind::Cancelled);
    if (verdict != SchemaVerdict::Valid) return fail(Kind::ToolRejected);
    arguments.push_back(std::move(args));
  }
  // Every call has been checked before anything is dispatched or added to history, so one bad call
  // refuses the whole batch. The model's turn goes in first, so each tool message that follows has
  // its call in history.
  std::vector<model::ModelOutputItem> items{model::TextItem{completion.text}};
  for (const auto& tc : completion.tool_calls) items.push_back(model::ToolCallItem{tc.id, tc.name, tc.arguments});
  for (auto& m : model::ModelHistory::append_model_output(items)) call.conversation.messages.push_back(std::move(m));

  for (std::size_t i = 0; i < completion.tool_calls.size(); ++i) {
    const auto& tc = completion.tool_calls[i];
    if (cancelled(s)) return fail(Kind::Cancelled);
    ToolDispatchRequest request;
    request.scope = s.scope;
    request.session_id = s.session_id;
    request.call_id = tc.id;
    request.tool = tc.name;
    // Moved out by index. arguments holds one entry per tool call in the same order, because the
    // check loop returns on any refusal.
    request.arguments = std::move(arguments[i]);
    // A fresh id for each dispatch. It serves as both the audit reference and the unconfirmed
    // reference.
    request.dispatch_id = new_product_id();
    request.timeout_ms = s.limits.host_timeout_ms;
    const std::size_t entry = call.audit.record_pending("tool", request.dispatch_id);
    DomainToolOutcome outcome = s.tool_dispatch->dispatch(request, *s.cancel_flag);
    // An unconfirmed dispatch leaves its audit entry pending and ends the call, unless
    // cancellation came first.
    if (std::holds_alternative<tool_outcome::Unconfirmed>(outcome)) {
      if (cancelled(s)) return fail(Kind::Cancelled);
      return std::unexpected(ProductError::unconfirmed(request.dispatch_id));
    }
    const bool ok = std::holds_alternative<tool_outcome::Succeeded>(outcome);
    // Any outcome other than Succeeded or Failed is audited as denied.
    call.audit.update(entry, ok ? "succeeded" : std::holds_alternative<tool_outcome::Failed>(outcome) ? "failed" : "denied");
    // Checked after the audit update, so the dispatch's state is recorded even when the call is
    // then cancelled.
    if (cancelled(s)) return fail(Kind::Cancelled);
    call.tools.push_back(ToolOutcomeRecord{tc.name, tc.id, ok});
    // Failures and denials also become tool messages, so the model sees them in the next round.
    call.conversation.messages.push_back(ModelMessage{"tool", tool_message_content(tc.id, tc.name, outcome), tc.id});
  }
  return {};
}

std::expected<CallResult, ProductError> run(const std::shared_ptr<ProductSession>& session_ptr, const CallInput& input,
                                            Mode mode) {
  ProductSession& s = *session_ptr;
  const Budget& b = input.budget;
  if (cancelled(s)) return fail(Kind::Cancelled);
  // The budget checks come before the profile check, so a call with both problems reports
  // InvalidBudget.
  if (b.max_output_tokens == 0 || b.reserved_output_tokens < b.max_output_tokens) return pack(PackError::InvalidBudget);
  if (s.profile != s.layers.profile) return pack(PackError::ProfileMismatch);
  // Ensures the window below is positive. build_provider_request relies on this for its own
  // subtraction.
  if (b.context_tokens <= b.reserved_output_tokens) return pack(PackError::InvalidBudget);
  const std::uint64_t window = b.context_tokens - b.reserved_output_tokens;
  std::optional<std::string_view> overlay_text;
  if (input.overlay) overlay_text = *input.overlay;
  // The overlay is read in structured mode only for Structured calls; tool sessions read it as
  // Text calls do.
  auto overlay = read_display_overlay(overlay_text, mode == Mode::Structured);
  if (!overlay) return pack(overlay.error());
  // L2 is a compact JSON object, e.g. {"source":"task","content":"hi"}. It is sized against
  // l2_tokens before any conversation is built.
  const std::string l2 = l2_context(input.source, input.content);
  if (s.estimator->estimate_text(l2) > b.l2_tokens) return pack(PackError::ContextTooLarge);

  AuditLog& audit = *input.audit;
  // One CallState lives for the whole call, so seen call ids and tool records span all rounds.
  CallState call{s, b, audit, mode, {}, {}, {}};
  auto& messages = call.conversation.messages;
  // Layers go in a fixed order: L0, the mode's L1, the user's L2, then any display preferences as
  // another system message.
  messages.push_back(ModelMessage{"system", s.layers.l0, {}});
  messages.push_back(ModelMessage{"system", mode == Mode::ToolSession ? s.layers.l1 : s.layers.text_l1, {}});
  messages.push_back(ModelMessage{"user", l2, {}});
  auto prefs = display_preference_message(*overlay);
  if (!prefs) return pack(prefs.error());
  if (*prefs) messages.push_back(ModelMessage{"system", **prefs, {}});
  if (mode == Mode::ToolSession)
    for (const auto& t : s.tools) call.conversation.tools.push_back(model::ModelTool{t.name, t.description, t.parameters_schema});
  // The prompt check includes the preference message but not the tool definitions, since estimate
  // reads messages only.
  if (estimate(s, call.conversation) > window) return pack(PackError::PromptTooLarge);
  if (cancelled(s)) return fail(Kind::Cancelled);

  std::uint64_t rounds = 0;
  // The sums stay empty until some round reports usage, so a result never shows zero for counts it
  // never saw.
  std::optional<std::uint64_t> prompt_sum, completion_sum;
  while (true) {
    // Checked before each provider round. With max_tool_rounds 3, a call runs at most three
    // provider rounds, and the final text round counts. A limit of 0 refuses immediately.
    if (mode == Mode::ToolSession && rounds >= s.limits.max_tool_rounds) return fail(Kind::RoundLimitReached);
    auto completion = provider_round(call);
    if (!completion) return std::unexpected(completion.error());
    ++rounds;
    if (completion->usage) {
      prompt_sum = prompt_sum.value_or(0) + completion->usage->prompt_tokens;
      completion_sum = completion_sum.value_or(0) + completion->usage->completion_tokens;
    }
    if (cancelled(s)) return fail(Kind::Cancelled);
    if (!completion->tool_calls.empty()) {
      // Text and Structured calls offer no tools, so any tool call from the provider ends them.
      if (mode != Mode::ToolSession) return fail(Kind::ToolRejected);
      if (auto r = tool_round(call, *completion); !r) return std::unexpected(r.error());
      if (cancelled(s)) return fail(Kind::Cancelled);
      continue;
    }
    // Only the final text is checked. Surrounding white space is allowed, but the returned text is
    // not trimmed.
    if (mode == Mode::Structured && !model::is_json_object_text(utf8::trim(completion->text)))
      return fail(Kind::StructuredOutputViolated);
    CallResult result;
    result.text = std::move(completion->text);
    // Text and Structured report zero rounds even though a provider round ran.
    result.tool_rounds = mode == Mode::ToolSession ? rounds : 0;
    result.tools = std::move(call.tools);
    result.prompt_tokens = prompt_sum;
    result.completion_tokens = completion_sum;
    return result;
  }
}

}  // namespace

// Built by hand with the shared escaper, so member order and spacing stay fixed for both the
// estimate and the prompt.
std::string l2_context(std::string_view source, std::string_view content) {
  std::string out = "{\"source\":";
  json::append_string(out, source);
  out += ",\"content\":";
  json::append_string(out, content);
  out += '}';
  return out;
}

std::string request_reference(std::string_view session_id, std::uint64_t counter, std::string_view operation,
                              std::string_view body) {
  std::string data(session_id);
  // Appends the counter as eight little-endian bytes, whatever the host byte order. Counter 1 adds
  // byte 0x01 and then seven zero bytes.
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((counter >> (8 * i)) & 0xFF));
  data.append(operation);
  data.append(body);
  return "pmr-" + sha256_hex(data);
}

std::string tool_message_content(const std::string& call_id, const std::string& tool, const DomainToolOutcome& outcome) {
  Json msg = Json::object();
  bool truncated = false;
  if (auto* ok = std::get_if<tool_outcome::Succeeded>(&outcome)) {
    // The result is serialized compactly, cut by bytes, then parsed again. A cut that breaks the
    // JSON leaves output as a plain string.
    std::string text = json::write_compact(ok->result);
    if (text.size() > kToolResultCut) {
      // Cut at a character boundary at or below the limit so the text stays valid UTF-8.
      text = std::string(utf8::cut_bytes(text, kToolResultCut));
      truncated = true;
    }
    json::ReadOptions options;
    // With default options, anything the reader refuses falls back to the raw text.
    auto doc = json::read_document(text, options);
    msg["output"] = doc ? std::move(doc->value) : Json(text);
    msg["status"] = "ok";
  } else {
    std::string reason;
    if (auto* f = std::get_if<tool_outcome::Failed>(&outcome)) reason = f->reason;
    else reason = "denied: outside session scope";
    if (!reason.empty()) msg["error"] = reason;
    msg["output"] = nullptr;
    msg["status"] = "error";
  }
  msg["request_id"] = call_id;
  msg["tool"] = tool;
  // Always written; it is false for errors and for results that were not cut.
  msg["truncated"] = truncated;
  return json::write_compact(msg);
}

std::expected<CallResult, ProductError> ProductCallRunner::execute_product_call(
    const std::shared_ptr<ProductSession>& session, const CallInput& input, CallMode mode) {
  return run(session, input, mode == CallMode::Structured ? Mode::Structured : Mode::Text);
}

std::expected<CallResult, ProductError> ProductCallRunner::execute_tool_session(
    const std::shared_ptr<ProductSession>& session, const CallInput& input) {
  // A tool session with no tools is refused as an invalid pack before any check in run, including
  // cancellation.
  if (session->tools.empty()) return pack(PackError::InvalidPack);
  return run(session, input, Mode::ToolSession);
}

}  // namespace vyr::core
