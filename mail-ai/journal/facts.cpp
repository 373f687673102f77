/*
 * Converts FactRecord to and from JSON, decides what an outcome write keeps of a stored fact, and
 * lists a principal's facts for the mailbox query. One `fill` template writes all twenty members
 * either into an insertion-ordered object for the stored text or into a plain value for the public
 * form. One `read_record` template parses both, and the first bad member stops it. State names
 * come from a single table indexed by the enum, which `fact_state_name`, `fact_state_from_name`
 * and the reader all share.
 */
#include "mail-ai/journal/facts.hpp"

#include <algorithm>

#include "libs/common/json_record.hpp"
#include "mail-ai/execution/execution.hpp"

namespace vyr::ai {
namespace {

// Indexed by FactState's numeric value, so this order must match the enum's declaration: index 5
// is "pending_unknown" for PendingUnknown. A new state must be added at the same position in both.
constexpr std::string_view kStateNames[] = {"dispatched", "response_received", "completed", "rejected", "cancelled",
                                            "pending_unknown", "failed", "succeeded", "queued"};

// The member names the record reader is given for "struct FactRecord", listed in FactRecord's
// declaration order.
const std::vector<std::string> kFields = {
    "request_ref", "kind",         "authorization",    "state",             "principal",
    "environment", "resource",     "epoch",            "operation",         "session_id",
    "request_hash", "idempotency_uuid", "server_request_id", "effect_id",    "http_status",
    "attempt",     "prompt_tokens", "completion_tokens", "audit",            "reconciliation"};

template <class J>
std::expected<FactRecord, json::RecordError> read_record(const json::Node<J>& node) {
  // Each helper below does nothing once `failed` is set. The first failing member is the error
  // returned, and later members are not read.
  auto rec = node.record("struct FactRecord", kFields, /*accept_array=*/true);
  if (!rec) return std::unexpected(rec.error());
  FactRecord f;
  json::RecordError failure;
  bool failed = false;
  // A missing member leaves `out` at its default (for example an empty string). A present member
  // of the wrong type fails.
  auto text = [&](const char* key, std::string& out) {
    if (failed) return;
    auto v = rec->template optional<std::string>(key);
    if (!v) { failure = v.error(); failed = true; return; }
    if (*v) out = std::move(**v);
  };
  // Unlike `text`, this always assigns, so a missing member leaves the optional absent.
  auto opt_text = [&](const char* key, std::optional<std::string>& out) {
    if (failed) return;
    auto v = rec->template optional<std::string>(key);
    if (!v) { failure = v.error(); failed = true; return; }
    out = std::move(*v);
  };
  // Generic over the integer type, so a value outside `T`'s range (for example 70000 for a uint16
  // field) fails in the reader.
  auto number = [&]<class T>(const char* key, T& out) {
    if (failed) return;
    auto v = rec->template optional<T>(key);
    if (!v) { failure = v.error(); failed = true; return; }
    if (*v) out = **v;
  };
  auto opt_number = [&]<class T>(const char* key, std::optional<T>& out) {
    if (failed) return;
    auto v = rec->template optional<T>(key);
    if (!v) { failure = v.error(); failed = true; return; }
    out = *v;
  };
  // Copies whatever JSON value is present, of any type. It never sets `failed`, so audit and
  // reconciliation accept any JSON.
  auto any = [&](const char* key, std::optional<json::Value>& out) {
    if (failed) return;
    if (auto n = rec->get(key)) out = json::Value(n->value());
  };
  text("request_ref", f.request_ref);
  text("kind", f.kind);
  text("authorization", f.authorization);
  // A missing state keeps the default Dispatched. The returned index follows kStateNames, so
  // casting it to FactState gives the matching enumerator.
  if (!failed) {
    if (auto n = rec->get("state")) {
      auto idx = n->variant("struct FactState", {kStateNames[0], kStateNames[1], kStateNames[2], kStateNames[3],
                                                 kStateNames[4], kStateNames[5], kStateNames[6], kStateNames[7],
                                                 kStateNames[8]});
      if (!idx) {
        failure = idx.error();
        failed = true;
      } else {
        f.state = static_cast<FactState>(*idx);
      }
    }
  }
  text("principal", f.principal);
  text("environment", f.environment);
  text("resource", f.resource);
  number("epoch", f.epoch);
  text("operation", f.operation);
  text("session_id", f.session_id);
  text("request_hash", f.request_hash);
  text("idempotency_uuid", f.idempotency_uuid);
  opt_text("server_request_id", f.server_request_id);
  opt_text("effect_id", f.effect_id);
  opt_number("http_status", f.http_status);
  number("attempt", f.attempt);
  opt_number("prompt_tokens", f.prompt_tokens);
  opt_number("completion_tokens", f.completion_tokens);
  any("audit", f.audit);
  any("reconciliation", f.reconciliation);
  if (failed) return std::unexpected(std::move(failure));
  return f;
}

// Writes null for an absent value, so every key is present in both output forms.
template <class J, class T>
void put_optional(J& o, const char* key, const std::optional<T>& v) {
  if (v) {
    o[key] = *v;
  } else {
    o[key] = nullptr;
  }
}

// Templated so that one member list serves json::Ordered (stored text, declared order) and
// json::Value (public form).
template <class J>
void fill(J& o, const FactRecord& f) {
  o["request_ref"] = f.request_ref;
  o["kind"] = f.kind;
  o["authorization"] = f.authorization;
  o["state"] = std::string(fact_state_name(f.state));
  o["principal"] = f.principal;
  o["environment"] = f.environment;
  o["resource"] = f.resource;
  o["epoch"] = f.epoch;
  o["operation"] = f.operation;
  o["session_id"] = f.session_id;
  o["request_hash"] = f.request_hash;
  o["idempotency_uuid"] = f.idempotency_uuid;
  put_optional(o, "server_request_id", f.server_request_id);
  put_optional(o, "effect_id", f.effect_id);
  put_optional(o, "http_status", f.http_status);
  o["attempt"] = f.attempt;
  put_optional(o, "prompt_tokens", f.prompt_tokens);
  put_optional(o, "completion_tokens", f.completion_tokens);
  if (f.audit) o["audit"] = J(*f.audit); else o["audit"] = nullptr;
  if (f.reconciliation) o["reconciliation"] = J(*f.reconciliation); else o["reconciliation"] = nullptr;
}

}  // namespace

// Indexes the name table by the enum's value.
std::string_view fact_state_name(FactState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Exact, case-sensitive match against the nine names: "completed" gives Completed, while
// "Completed" fails.
std::expected<FactState, std::string> fact_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (kStateNames[i] == name) return static_cast<FactState>(i);
  }
  return std::unexpected("unknown variant `" + std::string(name) + "`");
}

std::string FactRecord::to_stored_json() const {
  json::Ordered o = json::Ordered::object();
  fill(o, *this);
  return json::write(o);
}

json::Value FactRecord::to_public_json_object() const {
  json::Value o = json::Value::object();
  fill(o, *this);
  return o;
}

// Failure text is the reader's message without a position, because there is no source text here.
std::expected<FactRecord, std::string> FactRecord::from_json(const json::Value& value) {
  auto r = read_record(json::Node<json::Value>(value));
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// Parse errors and record errors are both displayed against `text`, so they carry the position in
// the stored string.
std::expected<FactRecord, std::string> FactRecord::from_stored(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return std::unexpected(doc.error().display());
  auto r = read_record(doc->node());
  if (!r) return std::unexpected(r.error().display(text));
  return std::move(*r);
}

// Once a fact has reached Completed or Succeeded, only its reconciliation can change. For example,
// existing Completed with http_status 200 plus incoming Failed carrying reconciliation R gives the
// existing record with R. Otherwise the incoming record wins.
FactRecord FactRecord::merge_outcome(const FactRecord& existing, FactRecord incoming) {
  if (existing.state == FactState::Completed || existing.state == FactState::Succeeded) {
    FactRecord kept = existing;
    if (incoming.reconciliation) kept.reconciliation = std::move(incoming.reconciliation);
    return kept;
  }
  // Optional members the outcome omits are kept from the stored fact: existing http_status 401
  // plus incoming without one keeps 401. effect_id and reconciliation are not inherited, so the
  // incoming values stand even when absent.
  if (!incoming.http_status) incoming.http_status = existing.http_status;
  if (!incoming.server_request_id) incoming.server_request_id = existing.server_request_id;
  if (!incoming.prompt_tokens) incoming.prompt_tokens = existing.prompt_tokens;
  if (!incoming.completion_tokens) incoming.completion_tokens = existing.completion_tokens;
  if (!incoming.audit) incoming.audit = existing.audit;
  return incoming;
}

json::Value to_public_json(const std::vector<FactRecord>& facts) {
  json::Value out = json::Value::array();
  for (const auto& f : facts) out.push_back(f.to_public_json_object());
  return out;
}

// The checks run in a fixed order: host installed, mailbox authority, eligibility, principal, then
// the fact store. An empty mailbox_id skips the authorization check and lists every resource
// through an empty resource.
std::expected<json::Value, AiError> query_mailbox_facts(HostState& host, const std::string& mailbox_id) {
  const AiError not_installed{"AI_HOST", "AI host installation is not configured"};
  auto installed = host.installed();
  if (!installed) return std::unexpected(not_installed);
  if (!installed->mailboxes) return std::unexpected(AiError{"INTERNAL", "mailbox authority"});
  auto eligible = installed->mailboxes->eligible_mailboxes();
  if (!eligible) return std::unexpected(AiError{"INTERNAL", "mailbox authority"});
  if (!mailbox_id.empty() && std::find(eligible->begin(), eligible->end(), mailbox_id) == eligible->end()) {
    return std::unexpected(AiError{"AI_SCOPE_DENIED", "Mailbox not authorized"});
  }
  auto principal = require_principal(host);
  if (!principal) return std::unexpected(principal.error());
  const std::string resource = mailbox_id.empty() ? std::string() : "mailbox:" + mailbox_id;
  // `installed` is read again after the principal lookup, and only this second reading is checked
  // for a fact store.
  installed = host.installed();
  if (!installed || !installed->facts) return std::unexpected(not_installed);
  auto facts = installed->facts->list(*principal, resource);
  if (!facts) return std::unexpected(AiError{"AI_FACTS", "Cannot query execution journal"});
  // Only resources beginning with "mailbox:" are filtered. For example, "mailbox:a" is dropped
  // unless "a" is still eligible, while "calendar:x" is always kept.
  std::erase_if(*facts, [&](const FactRecord& f) {
    std::string_view r = f.resource;
    if (!r.starts_with("mailbox:")) return false;
    // 8 is the length of the "mailbox:" prefix.
    std::string_view id = r.substr(8);
    return std::find(eligible->begin(), eligible->end(), id) == eligible->end();
  });
  // Any exception thrown while encoding becomes INTERNAL "facts encoding" instead of propagating.
  try {
    return to_public_json(*facts);
  } catch (const std::exception&) {
    return std::unexpected(AiError{"INTERNAL", "facts encoding"});
  }
}

}  // namespace vyr::ai
