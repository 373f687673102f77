/*
 * Checks a call budget's ordering rules and turns an audit entry into the JSON object used for its
 * log.
 */
#include "core/tools/call_records.hpp"

namespace vyr::core {

bool Budget::valid() const {
  // Context 8192, reserved 1024, max output 512 and l2 100 pass. A reserved value equal to context
  // fails.
  return max_output_tokens > 0 && max_output_tokens <= reserved_output_tokens &&
         reserved_output_tokens < context_tokens && context_tokens <= 1048576 && l2_tokens > 0;
}

json::Value audit_entry_json(const AuditEntry& e) {
  json::Value v = json::Value::object();
  v["kind"] = e.kind;
  v["reference"] = e.reference;
  v["state"] = e.state;
  // When no usage was reported, the usage member is left out entirely rather than written as null.
  if (e.usage) {
    json::Value u = json::Value::object();
    u["prompt_tokens"] = e.usage->prompt_tokens;
    u["completion_tokens"] = e.usage->completion_tokens;
    u["total_tokens"] = e.usage->total_tokens;
    v["usage"] = std::move(u);
  }
  return v;
}

}  // namespace vyr::core
