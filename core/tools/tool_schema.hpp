// Compiled argument schemas of granted tools.
//
// The compiler accepts the keywords that the mailbox tools declare ("type", "properties",
// "required", "additionalProperties") and refuses every other keyword, so any schema it cannot
// enforce fully is rejected rather than half-checked. A "$ref" is refused as well, which keeps
// documents from outside the schema out of reach.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/app_server/records.hpp"

namespace vyr::core {

class CompiledToolSchema {
 public:
  virtual ~CompiledToolSchema() = default;
  virtual bool is_valid(const Value& instance) const = 0;
};

// The document retriever handed to the compiler: every fetch fails.
std::expected<Value, std::string> refuse_external_schema_refs(const std::string& uri);

std::expected<std::shared_ptr<const CompiledToolSchema>, std::string> compile_tool_schema(
    const ProductToolDeclaration& declaration);

}  // namespace vyr::core
