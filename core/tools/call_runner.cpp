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

enum class Mode { Text, Structured, ToolSession };

std::unexpected<ProductError> fail(Kind kind) { return std::unexpected(ProductError::of(kind)); }
std::unexpected<ProductError> pack(PackError kind) { return std::unexpected(ProductError::pack_rejected(kind)); }

bool cancelled(const ProductSession& s) { return s.cancel_flag->load(std::memory_order_acquire); }

std::uint64_t estimate(const ProductSession& s, const ModelRequest& request) {
  std::vector<EstimateMessage> messages;
  messages.reserve(request.messages.size());
  for (const auto& m : request.messages) messages.push_back({m.role, m.content});
  std::optional<std::string_view> system;
  if (request.system) system = *request.system;
  return s.estimator->estimate_request(system, messages);
}

struct CallState {
  ProductSession& session;
  const Budget& budget;
  AuditLog& audit;
  Mode mode;
  ModelRequest conversation;
  std::set<std::string> seen_call_ids;
  std::vector<ToolOutcomeRecord> tools;
  const char* operation() const { return mode == Mode::ToolSession ? "tool_session" : "single"; }
};

TokenUsage audit_usage(const model::TokenUsage& u) { return TokenUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens}; }

std::expected<ModelCompletion, ProductError> provider_round(CallState& call) {
  ProductSession& s = call.session;
  ModelRequest request = call.conversation;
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
  body[s.wire.protocol == WireProtocol::OpenAiResponses ? "max_output_tokens" : "max_tokens"] = call.budget.max_output_tokens;
  body["stream"] = sse;
  if (sse && s.wire.protocol == WireProtocol::OpenAiChat) body["stream_options"] = Json{{"include_usage", true}};
  const std::string body_text = json::write_compact(body);
  const std::uint64_t window = call.budget.context_tokens - call.budget.reserved_output_tokens;
  if (std::max(estimate(s, request), s.estimator->estimate_text(body_text)) > window)
    return fail(Kind::RequestBudgetExceeded);
  const std::uint64_t counter = s.next_request_number();
  const std::string reference = request_reference(s.session_id, counter, call.operation(), body_text);
  if (cancelled(s)) return fail(Kind::Cancelled);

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
  tr.idempotency_key = reference;
  tr.path = path;
  tr.headers = {{"Content-Type", "application/json"}};
  if (s.wire.protocol == WireProtocol::AnthropicMessages) tr.headers["anthropic-version"] = "2023-06-01";
  tr.body = std::move(body);
  tr.response_mode = s.wire.response_mode;
  tr.timeout_ms = s.limits.host_timeout_ms;

  for (std::uint32_t attempt = 1;; ++attempt) {
    tr.attempt = attempt;
    const std::size_t entry = call.audit.record_pending("model", reference);
    TransportOutcome outcome = s.transport->send(tr, *s.cancel_flag);
    std::expected<ModelCompletion, ProductError> result = fail(Kind::InvalidProviderResponse);
    bool auth_expired = false;
    auto rejected = [&](TransportError::Kind k, bool retry_safe = false) {
      call.audit.update(entry, "rejected");
      return std::unexpected(ProductError::transport_rejected(TransportError{k, retry_safe}));
    };
    if (auto* done = std::get_if<transport_outcome::Completed>(&outcome)) {
      const std::uint16_t status = done->response.status;
      if (status >= 200 && status <= 299) {
        auto decoded = model::decode_provider_response(s.wire.response_mode, s.wire.protocol, done->response);
        if (decoded) {
          call.audit.update(entry, "completed",
                            decoded->usage ? std::optional(audit_usage(*decoded->usage)) : std::nullopt);
          result = std::move(*decoded);
        } else {
          result = std::unexpected(ProductError::unconfirmed(reference));
        }
      } else if (status == 401) {
        call.audit.update(entry, "rejected");
        auth_expired = true;
      } else if (status == 402) {
        result = rejected(TransportError::Kind::InsufficientBalance);
      } else if (status == 403) {
        result = rejected(TransportError::Kind::Forbidden);
      } else if (status == 429) {
        result = rejected(TransportError::Kind::RateLimited);
      } else if (status >= 300 && status <= 399) {
        result = rejected(TransportError::Kind::OriginViolation);
      } else if (status == 408 || (status >= 500 && status <= 599)) {
        result = std::unexpected(ProductError::unconfirmed(reference));
      } else {
        result = rejected(TransportError::Kind::InvalidRequest);
      }
    } else if (auto* rej = std::get_if<transport_outcome::Rejected>(&outcome)) {
      call.audit.update(entry, "rejected");
      if (rej->error.kind == TransportError::Kind::AuthExpired) auth_expired = true;
      else if (rej->error.kind == TransportError::Kind::Disconnected) result = std::unexpected(ProductError::unconfirmed(reference));
      else result = std::unexpected(ProductError::transport_rejected(rej->error));
    } else if (auto* pending = std::get_if<transport_outcome::PendingUnknown>(&outcome)) {
      result = std::unexpected(ProductError::unconfirmed(pending->request_ref));
    } else {
      result = std::unexpected(ProductError::unconfirmed(reference));
    }
    if (cancelled(s)) return fail(Kind::Cancelled);
    if (auth_expired) {
      if (attempt <= s.limits.max_auth_refreshes) {
        if (cancelled(s)) return fail(Kind::Cancelled);
        continue;
      }
      return fail(Kind::AuthRefreshLimitReached);
    }
    if (!result) return result;
    if (result->usage && result->usage->completion_tokens > call.budget.max_output_tokens)
      return fail(Kind::OutputBudgetExceeded);
    return result;
  }
}

std::expected<void, ProductError> tool_round(CallState& call, const ModelCompletion& completion) {
  ProductSession& s = call.session;
  std::vector<Json> arguments;
  for (const auto& tc : completion.tool_calls) {
    if (!call.seen_call_ids.insert(tc.id).second) return fail(Kind::ToolRejected);
    if (utf8::is_blank(tc.id)) return fail(Kind::ToolRejected);
    auto schema = s.tool_schemas.find(tc.name);
    if (schema == s.tool_schemas.end()) return fail(Kind::ToolRejected);
    Json args;
    if (!model::is_json_object_text(tc.arguments, &args)) return fail(Kind::ToolRejected);
    if (!schema->second || !schema->second->is_valid(args)) return fail(Kind::ToolRejected);
    arguments.push_back(std::move(args));
  }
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
    request.arguments = std::move(arguments[i]);
    request.dispatch_id = new_product_id();
    request.timeout_ms = s.limits.host_timeout_ms;
    const std::size_t entry = call.audit.record_pending("tool", request.dispatch_id);
    DomainToolOutcome outcome = s.tool_dispatch->dispatch(request, *s.cancel_flag);
    if (std::holds_alternative<tool_outcome::Unconfirmed>(outcome)) {
      if (cancelled(s)) return fail(Kind::Cancelled);
      return std::unexpected(ProductError::unconfirmed(request.dispatch_id));
    }
    const bool ok = std::holds_alternative<tool_outcome::Succeeded>(outcome);
    call.audit.update(entry, ok ? "succeeded" : std::holds_alternative<tool_outcome::Failed>(outcome) ? "failed" : "denied");
    if (cancelled(s)) return fail(Kind::Cancelled);
    call.tools.push_back(ToolOutcomeRecord{tc.name, tc.id, ok});
    call.conversation.messages.push_back(ModelMessage{"tool", tool_message_content(tc.id, tc.name, outcome), tc.id});
  }
  return {};
}

std::expected<CallResult, ProductError> run(const std::shared_ptr<ProductSession>& session_ptr, const CallInput& input,
                                            Mode mode) {
  ProductSession& s = *session_ptr;
  const Budget& b = input.budget;
  if (cancelled(s)) return fail(Kind::Cancelled);
  if (b.max_output_tokens == 0 || b.reserved_output_tokens < b.max_output_tokens) return pack(PackError::InvalidBudget);
  if (s.profile != s.layers.profile) return pack(PackError::ProfileMismatch);
  if (b.context_tokens <= b.reserved_output_tokens) return pack(PackError::InvalidBudget);
  const std::uint64_t window = b.context_tokens - b.reserved_output_tokens;
  std::optional<std::string_view> overlay_text;
  if (input.overlay) overlay_text = *input.overlay;
  auto overlay = read_display_overlay(overlay_text, mode == Mode::Structured);
  if (!overlay) return pack(overlay.error());
  const std::string l2 = l2_context(input.source, input.content);
  if (s.estimator->estimate_text(l2) > b.l2_tokens) return pack(PackError::ContextTooLarge);

  AuditLog& audit = *input.audit;
  CallState call{s, b, audit, mode, {}, {}, {}};
  auto& messages = call.conversation.messages;
  messages.push_back(ModelMessage{"system", s.layers.l0, {}});
  messages.push_back(ModelMessage{"system", mode == Mode::ToolSession ? s.layers.l1 : s.layers.text_l1, {}});
  messages.push_back(ModelMessage{"user", l2, {}});
  auto prefs = display_preference_message(*overlay);
  if (!prefs) return pack(prefs.error());
  if (*prefs) messages.push_back(ModelMessage{"system", **prefs, {}});
  if (mode == Mode::ToolSession)
    for (const auto& t : s.tools) call.conversation.tools.push_back(model::ModelTool{t.name, t.description, t.parameters_schema});
  if (estimate(s, call.conversation) > window) return pack(PackError::PromptTooLarge);
  if (cancelled(s)) return fail(Kind::Cancelled);

  std::uint64_t rounds = 0;
  std::optional<std::uint64_t> prompt_sum, completion_sum;
  while (true) {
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
      if (mode != Mode::ToolSession) return fail(Kind::ToolRejected);
      if (auto r = tool_round(call, *completion); !r) return std::unexpected(r.error());
      if (cancelled(s)) return fail(Kind::Cancelled);
      continue;
    }
    if (mode == Mode::Structured && !model::is_json_object_text(utf8::trim(completion->text)))
      return fail(Kind::StructuredOutputViolated);
    CallResult result;
    result.text = std::move(completion->text);
    result.tool_rounds = mode == Mode::ToolSession ? rounds : 0;
    result.tools = std::move(call.tools);
    result.prompt_tokens = prompt_sum;
    result.completion_tokens = completion_sum;
    return result;
  }
}

}  // namespace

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
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((counter >> (8 * i)) & 0xFF));
  data.append(operation);
  data.append(body);
  return "pmr-" + sha256_hex(data);
}

std::string tool_message_content(const std::string& call_id, const std::string& tool, const DomainToolOutcome& outcome) {
  Json msg = Json::object();
  bool truncated = false;
  if (auto* ok = std::get_if<tool_outcome::Succeeded>(&outcome)) {
    std::string text = json::write_compact(ok->result);
    if (text.size() > kToolResultCut) {
      // Cut at a character boundary at or below the limit so the text stays valid UTF-8.
      text = std::string(utf8::cut_bytes(text, kToolResultCut));
      truncated = true;
    }
    json::ReadOptions options;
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
  msg["truncated"] = truncated;
  return json::write_compact(msg);
}

std::expected<CallResult, ProductError> ProductCallRunner::execute_product_call(
    const std::shared_ptr<ProductSession>& session, const CallInput& input, CallMode mode) {
  return run(session, input, mode == CallMode::Structured ? Mode::Structured : Mode::Text);
}

std::expected<CallResult, ProductError> ProductCallRunner::execute_tool_session(
    const std::shared_ptr<ProductSession>& session, const CallInput& input) {
  if (session->tools.empty()) return pack(PackError::InvalidPack);
  return run(session, input, Mode::ToolSession);
}

}  // namespace vyr::core
