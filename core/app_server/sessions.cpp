/*
 * Creates product sessions and keeps the table of live ones. open_product_session validates the
 * open parameters and compiles each tool schema into a new ProductSession. ProductSessions::open
 * then files that session under its generated id and tracks the highest epoch seen for each scope
 * key. A lower epoch is refused, and older epochs of the same scope are cancelled and dropped.
 * Every table operation takes mutex_, and close and supersession also forget the session's issued
 * callbacks under that lock, which file_callback_if_live relies on.
 */
#include "core/app_server/sessions.hpp"

#include <chrono>
#include <cstdio>
#include <set>

#include "libs/common/utf8.hpp"
#include "core/tools/url_origin.hpp"

namespace vyr::core {

namespace {
// Shared by every thread that opens sessions; fetch_add gives each call a distinct value, so ids
// differ even when two calls read the same clock.
std::atomic<std::uint64_t> g_id_counter{0};
}

std::string new_product_id() {
  std::uint64_t counter = g_id_counter.fetch_add(1);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t secs = 0, nanos = 0;
  // A clock at or before the epoch leaves both parts zero, so uniqueness then rests on the counter
  // alone. Example: 5000000007 ns with counter 0 gives secs 5, nanos 7 and the id vyr-500000007-0.
  if (ns_total > 0) {
    secs = static_cast<std::uint64_t>(ns_total / 1000000000);
    nanos = static_cast<std::uint64_t>(ns_total % 1000000000);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "vyr-%llx%08llx-%llx", static_cast<unsigned long long>(secs),
                static_cast<unsigned long long>(nanos), static_cast<unsigned long long>(counter));
  return buf;
}

ResolvedLimits resolve_limits(const Limits& l) {
  ResolvedLimits r;
  // Absent values take the default and given values are capped, so a requested 40 rounds becomes
  // 16 and 5 refreshes becomes 3. A given 0 is kept as is, and a timeout of 0 is later refused by
  // open_product_session.
  r.max_tool_rounds = l.max_tool_rounds ? std::min<std::uint64_t>(*l.max_tool_rounds, 16) : 8;
  r.max_auth_refreshes = l.max_auth_refreshes ? std::min<std::uint32_t>(*l.max_auth_refreshes, 3) : 1;
  r.host_timeout_ms = l.host_timeout_ms ? std::min<std::uint64_t>(*l.host_timeout_ms, 600000) : 300000;
  return r;
}

std::expected<std::shared_ptr<ProductSession>, ProductError> open_product_session(
    const SessionOpenParams& params, SessionHandles handles, const ResolvedLimits& limits, ProductProfile profile) {
  // Every scope, origin, model and timeout failure maps to the same OutsideScope kind, so the
  // caller cannot tell which check failed.
  auto outside = [] { return std::unexpected(ProductError::of(ProductError::Kind::OutsideScope)); };
  const auto& scope = params.scope;
  if (scope.product != profile_name(profile)) return outside();
  if (scope.epoch == 0) return outside();
  if (utf8::is_blank(scope.principal) || utf8::is_blank(scope.resource) || utf8::is_blank(scope.environment)) {
    return outside();
  }
  if (!is_canonical_http_origin(params.origin)) return outside();
  if (utf8::is_blank(params.provider.model)) return outside();
  if (limits.host_timeout_ms < 1 || limits.host_timeout_ms > 600000) return outside();

  std::map<std::string, std::shared_ptr<const CompiledToolSchema>> schemas;
  for (const auto& tool : params.tools) {
    // Blank or repeated tool names, and schemas that fail to compile, all reject the whole open;
    // no session is built for a partly valid tool list.
    if (utf8::is_blank(tool.name) || schemas.contains(tool.name)) {
      return std::unexpected(ProductError::of(ProductError::Kind::ToolRejected));
    }
    auto compiled = compile_tool_schema(tool);
    if (!compiled) return std::unexpected(ProductError::of(ProductError::Kind::ToolRejected));
    schemas.emplace(tool.name, std::move(*compiled));
  }

  auto session = std::make_shared<ProductSession>();
  session->session_id = new_product_id();
  // The Mail profile selects the mail layers and any other profile passes false. A pack that
  // cannot be built surfaces as pack_rejected carrying the pack error.
  auto layers = select_product_layers(profile == ProductProfile::Mail);
  if (!layers) return std::unexpected(ProductError::pack_rejected(layers.error()));
  session->scope = scope;
  session->origin = params.origin;
  session->layers = std::move(*layers);
  session->tools = params.tools;
  session->wire = params.provider;
  session->tool_schemas = std::move(schemas);
  session->transport = std::move(handles.transport);
  session->tool_dispatch = std::move(handles.tool_dispatch);
  session->estimator = std::move(handles.estimator);
  session->cancel_flag = std::move(handles.cancel_flag);
  session->limits = limits;
  session->profile = profile;
  session->authorization = params.authorization;
  return session;
}

// The epoch is left out, so every epoch of one scope shares a key. Each part goes through the JSON
// string writer, so commas or brackets inside a field cannot make two scopes collide.
std::string scope_key(const ProductScope& s) {
  std::string out = "[";
  json::append_string(out, s.product);
  out += ',';
  json::append_string(out, s.environment);
  out += ',';
  json::append_string(out, s.principal);
  out += ',';
  json::append_string(out, s.resource);
  out += ']';
  return out;
}

std::expected<std::string, ProductError> ProductSessions::open(std::shared_ptr<ProductSession> session) {
  const std::string key = scope_key(session->scope);
  const std::uint64_t epoch = session->scope.epoch;
  std::lock_guard lock(mutex_);
  auto known = scope_epochs_.find(key);
  // Only a strictly higher stored epoch refuses the open. An equal epoch is accepted, and its
  // sessions are left in place beside the new one.
  if (known != scope_epochs_.end() && known->second > epoch) {
    return std::unexpected(ProductError::of(ProductError::Kind::StaleEpoch));
  }
  // Older epochs of the same scope are superseded: removed, cancelled, their callbacks forgotten.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& s = it->second;
    if (s->scope.epoch < epoch && scope_key(s->scope) == key) {
      // Setting the shared cancel flag lets work still holding this session see it as ended.
      // Forgetting its callbacks under this lock keeps file_callback_if_live from filing one for
      // it afterwards.
      s->cancel_flag->store(true);
      issued_->forget_session(s->session_id);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Recorded after the sweep; the stored value never falls, because a lower epoch already returned
  // above.
  scope_epochs_[key] = epoch;
  std::string id = session->session_id;
  sessions_[id] = std::move(session);
  return id;
}

bool ProductSessions::close(const std::string& session_id, const ProductScope& scope) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // The caller's scope must compare equal to the stored one, so an id alone cannot close another
  // scope's session; on a mismatch nothing changes.
  if (it == sessions_.end() || !(it->second->scope == scope)) return false;
  it->second->cancel_flag->store(true);
  issued_->forget_session(session_id);
  sessions_.erase(it);
  return true;
}

std::shared_ptr<ProductSession> ProductSessions::find(const std::string& session_id, const ProductScope& scope) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // A cancelled session is reported as absent even while it is still in the table.
  if (it == sessions_.end() || !(it->second->scope == scope) || it->second->cancelled()) return nullptr;
  return it->second;
}

bool ProductSessions::file_callback_if_live(const std::string& session_id, std::uint64_t epoch, std::int64_t request_id,
                                            const Value& callback) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // The epoch check and the insert happen under one lock. A concurrent open that supersedes this
  // session, or a close, either runs first and makes this return false, or runs after and forgets
  // the filed callback.
  if (it == sessions_.end() || it->second->cancelled() || it->second->scope.epoch != epoch) return false;
  issued_->insert(request_id, callback);
  return true;
}

std::size_t ProductSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace vyr::core
