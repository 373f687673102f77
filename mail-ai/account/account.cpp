/*
 * Client helpers for an account web service. A session (tokens, device id, user id, email) is
 * stored as JSON in the credential store under a key derived from the service origin. It is loaded
 * only when complete and well typed, and is preferred over the in-memory copy only when it belongs
 * to the same device and user. Requests go to the origin plus a path; replies are unwrapped from
 * an "error" or "data" envelope, and failures are mapped to AiError codes with user-facing
 * messages, logged to stderr. fetch_account_me refreshes the tokens once on an unauthorized reply,
 * saves them, retries, and checks that the returned user id matches the session.
 */
#include "mail-ai/account/account.hpp"

#include <cstdio>

#include "mail-ai/account/reply_fields.hpp"

namespace vyr::ai {

namespace {

using reply::blank;
using reply::string_member;

// Renders the optional retry delay as "Some(n)" or "None", for both user text and the log line.
std::string retry_after_debug(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

// The key includes the origin, so each service origin keeps its own session.
std::string session_key(const AccountContext& context) { return "wuz-account-session:" + context.origin; }

// Service errors show the server's message unchanged; every other kind gets fixed prefix text.
std::string display_text(const AccountApiError& e) {
  using K = AccountApiError::Kind;
  switch (e.kind) {
    case K::Service: return e.message;
    case K::Unauthorized: return "鉴权失败：请检查 API Key";
    case K::RateLimited: return "触发限流" + retry_after_debug(e.retry_after_secs);
    case K::Timeout: return "请求超时";
    case K::Transport: return "网络错误：" + e.message;
    case K::Http: return "服务端返回 " + std::to_string(e.status) + "：" + e.body;
    case K::Decode: return "响应解析失败：" + e.message;
    case K::Rejected: return "服务端拒绝：" + e.message;
    case K::Unsupported: return "不支持：" + e.message;
  }
  // Reached only for a kind outside the listed enumerators.
  return {};
}

std::optional<AccountSession> load_stored_session(const AccountContext& context) {
  if (!context.credentials) return std::nullopt;
  auto text = context.credentials->get(session_key(context));
  // The lookup result has two layers: the lookup itself can fail, or it can return no value.
  // Either one, or blank text, means no session.
  if (!text || !*text || blank(**text)) return std::nullopt;
  auto v = json::read(**text);
  if (!v || !v->is_object()) return std::nullopt;
  const std::string* access = string_member(*v, "access_token");
  const std::string* refresh = string_member(*v, "refresh_token");
  const std::string* device = string_member(*v, "device_id");
  auto updated = v->find("updated_at");
  // updated_at must be present as an unsigned number, though its value is not read back.
  if (!access || !refresh || !device || updated == v->end() || !updated->is_number_unsigned()) return std::nullopt;
  AccountSession s{*access, *refresh, *device, "", ""};
  // user_id and email are optional and default to empty, but a present non-string value rejects
  // the whole session.
  for (auto [name, out] : {std::pair{"user_id", &s.user_id}, std::pair{"email", &s.email}}) {
    auto it = v->find(name);
    if (it == v->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // Only a blank access token is rejected here; a blank refresh token still loads.
  if (blank(s.access_token)) return std::nullopt;
  return s;
}

std::expected<void, AiError> save_stored_session(const AccountContext& context, const AccountSession& session) {
  // The Ordered object keeps the keys in insertion order when written.
  json::Ordered o = json::Ordered::object();
  o["access_token"] = session.access_token;
  o["refresh_token"] = session.refresh_token;
  o["device_id"] = session.device_id;
  o["user_id"] = session.user_id;
  o["email"] = session.email;
  o["updated_at"] = static_cast<std::uint64_t>(context.now_secs());
  std::string text = json::write(o);
  // A missing credential store and a failed write both give NEEDS_REAUTH.
  if (!context.credentials || !context.credentials->set(session_key(context), text))
    return std::unexpected(AiError{"NEEDS_REAUTH", "无法保存登录会话，请重新登录"});
  return {};
}

// The stored session wins only if its device id and email equal the memory copy's, and its user id
// too when memory has one. An empty user id in memory accepts any stored one. Otherwise the
// in-memory session is used.
AccountSession load_matching_session(const AccountContext& context, const AccountSession& memory) {
  auto s = load_stored_session(context);
  if (s && s->device_id == memory.device_id && s->email == memory.email &&
      (memory.user_id.empty() || s->user_id == memory.user_id))
    return *s;
  return memory;
}

std::expected<AccountSession, AiError> save_rotated_tokens(const AccountContext& context, const AccountSession& memory,
                                                           std::optional<TokenPair> pair) {
  // Starting from the matching stored session keeps tokens another caller may have rotated
  // meanwhile.
  AccountSession s = load_matching_session(context, memory);
  // With no pair, the matched session is saved again with a fresh updated_at.
  if (pair) {
    s.access_token = std::move(pair->access_token);
    s.refresh_token = std::move(pair->refresh_token);
  }
  if (auto saved = save_stored_session(context, s); !saved) return std::unexpected(saved.error());
  return s;
}

Headers bearer_json_headers(std::string_view token) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token)}};
}

Headers json_content_headers() { return {{"Content-Type", "application/json"}}; }

// A parse failure becomes PROTOCOL_ERROR prefixed with the path. For an object, "error" takes
// precedence over "data", and a missing code or message falls back to defaults. Example:
// {"data":{"x":1}} returns {"x":1}. Any other value is returned whole.
std::expected<json::Value, AiError> parse_account_error(std::string_view path, std::string_view reply) {
  auto v = json::read(reply);
  if (!v) return std::unexpected(AiError{"PROTOCOL_ERROR", std::string(path) + ": " + v.error().display()});
  if (v->is_object()) {
    if (auto e = v->find("error"); e != v->end()) {
      const std::string* code = string_member(*e, "code");
      const std::string* message = string_member(*e, "message");
      return std::unexpected(AiError{code ? *code : "PROTOCOL_ERROR", message ? *message : "request failed"});
    }
    if (auto d = v->find("data"); d != v->end()) return *d;
  }
  return std::move(*v);
}

// default covers Service, Unauthorized, Decode, Rejected and Unsupported, and reuses their display
// text.
void log_account_failure(std::string_view label, const AccountApiError& e) {
  using K = AccountApiError::Kind;
  std::string description;
  switch (e.kind) {
    case K::RateLimited: description = "rate limited (retry after " + retry_after_debug(e.retry_after_secs) + ")"; break;
    case K::Timeout: description = "timeout"; break;
    case K::Transport: description = "transport: " + e.message; break;
    case K::Http: description = "http " + std::to_string(e.status) + ": " + e.body; break;
    default: description = "unexpected response: " + display_text(e); break;
  }
  std::string line = "[mail-ai][" + std::string(label) + "] request failed: " + description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool is_unauthorized(const AccountApiError& e) {
  using K = AccountApiError::Kind;
  // HTTP 401 and 403 are treated the same as an explicit Unauthorized kind.
  return e.kind == K::Unauthorized || (e.kind == K::Http && (e.status == 401 || e.status == 403));
}

// Priority order: unauthorized, then Service with its own code, then an HTTP body carrying
// error.code. Only when none of these applies is the failure logged and mapped by kind.
AiError account_error_to_app(std::string_view label, const AccountApiError& e) {
  using K = AccountApiError::Kind;
  if (is_unauthorized(e))
    return {"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"};
  if (e.kind == K::Service) return {e.code, e.message};
  if (e.kind == K::Http) {
    if (auto v = json::read(e.body); v && v->is_object()) {
      auto err = v->find("error");
      if (err != v->end() && err->is_object()) {
        const std::string* code = string_member(*err, "code");
        // An empty code is ignored, so the generic mapping below applies.
        if (code && !code->empty()) {
          const std::string* message = string_member(*err, "message");
          return {*code, message ? *message : "账号服务返回错误"};
        }
      }
    }
  }
  log_account_failure(label, e);
  switch (e.kind) {
    case K::RateLimited: return {"RATE_LIMITED", "请求过于频繁，请稍后重试。"};
    case K::Timeout: return {"TIMEOUT", "连接超时：请稍后重试。"};
    case K::Transport: return {"NETWORK", "网络错误：请检查网络连接。"};
    case K::Http:
      // 5xx and 408 mean the service is unavailable; any other status, such as 404, falls through
      // to INTERNAL.
      if (e.status >= 500 || e.status == 408) return {"SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"};
      [[fallthrough]];
    default: return {"INTERNAL", "操作失败：请稍后重试。"};
  }
}

std::expected<json::Value, AiError> account_get_json(const AccountContext& context, std::string_view path) {
  // The GET sends no headers, not even a bearer token.
  auto reply = context.transport->get_json(context.origin + std::string(path), {});
  if (!reply) return std::unexpected(account_error_to_app("account", reply.error()));
  return parse_account_error(path, *reply);
}

std::expected<json::Value, AiError> account_post_json(const AccountContext& context, std::string_view path,
                                                      const json::Value& body) {
  auto reply = context.transport->post_json(context.origin + std::string(path), json_content_headers(), body);
  if (!reply) return std::unexpected(account_error_to_app("account", reply.error()));
  return parse_account_error(path, *reply);
}

// It takes the transport explicitly rather than using context.transport.
std::expected<TokenPair, AiError> refresh_account_tokens(const AccountContext& context, HttpTransport& transport,
                                                         const std::string& refresh_token) {
  constexpr std::string_view path = "/api/v1/auth/refresh";
  auto reply = transport.post_json(context.origin + std::string(path), json_content_headers(),
                                   json::Value{{"refresh_token", refresh_token}});
  if (!reply) return std::unexpected(account_error_to_app("account", reply.error()));
  auto v = parse_account_error(path, *reply);
  if (!v) return std::unexpected(v.error());
  // Both tokens must be present and non-blank, or the refresh counts as a protocol error.
  const std::string* access = string_member(*v, "access_token");
  if (!access || blank(*access)) return std::unexpected(AiError{"PROTOCOL_ERROR", "refresh: missing access_token"});
  const std::string* refresh = string_member(*v, "refresh_token");
  if (!refresh || blank(*refresh)) return std::unexpected(AiError{"PROTOCOL_ERROR", "refresh: missing refresh_token"});
  return TokenPair{*access, *refresh};
}

std::expected<json::Value, AiError> fetch_account_me(const AccountContext& context, const AccountSession& memory) {
  constexpr std::string_view path = "/api/v1/auth/me";
  AccountSession s = load_matching_session(context, memory);
  const std::string url = context.origin + std::string(path);
  auto reply = context.transport->get_json(url, bearer_json_headers(s.access_token));
  // Only an unauthorized reply triggers a refresh. The rotated tokens are saved before the single
  // retry, and a second failure is mapped without another refresh.
  if (!reply) {
    const auto& e = reply.error();
    if (!is_unauthorized(e)) return std::unexpected(account_error_to_app("account", e));
    auto pair = refresh_account_tokens(context, *context.transport, s.refresh_token);
    if (!pair) return std::unexpected(pair.error());
    s.access_token = pair->access_token;
    s.refresh_token = pair->refresh_token;
    if (auto saved = save_stored_session(context, s); !saved) return std::unexpected(saved.error());
    reply = context.transport->get_json(url, bearer_json_headers(s.access_token));
    if (!reply) return std::unexpected(account_error_to_app("account", reply.error()));
  }
  auto v = parse_account_error(path, *reply);
  if (!v) return std::unexpected(v.error());
  const std::string* user = string_member(*v, "user_id");
  if (!user || blank(*user)) return std::unexpected(AiError{"PROTOCOL_ERROR", "auth/me: missing user_id"});
  // A session with no user id accepts whichever user the service reports; a different known id is
  // refused.
  if (!s.user_id.empty() && s.user_id != *user)
    return std::unexpected(AiError{"ACCOUNT_SUBJECT_MISMATCH", "登录账号已变更，请重新登录"});
  s.user_id = *user;
  // Saving here records the user id even when no refresh happened.
  if (auto saved = save_stored_session(context, s); !saved) return std::unexpected(saved.error());
  return std::move(*v);
}

}  // namespace vyr::ai
