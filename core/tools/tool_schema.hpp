// Compiled argument schemas of granted tools.
//
// A parameters schema is read as JSON Schema 2020-12 whatever its "$schema" says, with the known
// "format"s asserted. References reach only the schema's own document: JSON pointers, anchors,
// dynamic anchors and the document's own (embedded) "$id"s; a reference that would need another
// document makes the compilation fail. Checking an instance is bounded: it counts its steps against a
// fixed budget and looks at the caller's cancel flag between steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/app_server/records.hpp"

namespace vyr::core {

// Steps one instance check may take (a step is one schema applied to one value, with weights for
// enum scans, string scans and pattern searches); checks beyond it end as `TooComplex`.
inline constexpr std::uint64_t kSchemaStepBudget = 1000000;

enum class SchemaVerdict : std::uint8_t { Valid, Invalid, TooComplex, Cancelled };

class CompiledToolSchema {
 public:
  virtual ~CompiledToolSchema() = default;
  // `cancel` (may be null) is looked at between steps; once set the check ends as `Cancelled`.
  virtual SchemaVerdict check(const Value& instance, const std::atomic<bool>* cancel) const = 0;
  bool is_valid(const Value& instance) const { return check(instance, nullptr) == SchemaVerdict::Valid; }
};

// The document retriever handed to the compiler: every fetch fails.
std::expected<Value, std::string> refuse_external_schema_refs(const std::string& uri);

std::expected<std::shared_ptr<const CompiledToolSchema>, std::string> compile_tool_schema(
    const ProductToolDeclaration& declaration);

}  // namespace vyr::core
