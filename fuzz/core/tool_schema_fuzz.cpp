// Tool parameter schemas and arguments from arbitrary bytes: a schema text, a NUL byte, then an
// arguments text. Compilation and checking never crash and always end (the step budget holds);
// the schema is also used as an ECMA pattern and as a value of every known format.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/protocol/json_reader.hpp"
#include "core/tools/ecma_pattern.hpp"
#include "core/tools/schema_formats.hpp"
#include "core/tools/tool_schema.hpp"

using namespace vyr::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view schema_text = input.substr(0, nul);
  const std::string_view instance_text = nul == std::string_view::npos ? std::string_view("{}") : input.substr(nul + 1);

  if (auto p = EcmaPattern::compile(schema_text)) (void)(*p)->search(instance_text);
  for (const char* f : {"date-time", "date", "time", "duration", "email", "idn-email", "hostname", "idn-hostname",
                        "ipv4", "ipv6", "uri", "uri-reference", "iri", "iri-reference", "uri-template",
                        "json-pointer", "relative-json-pointer", "uuid", "regex"})
    (void)check_string_format(f, schema_text);

  auto schema = json::read_document(schema_text);
  if (!schema) return 0;
  auto compiled = compile_tool_schema(ProductToolDeclaration{"t", "", schema->value});
  if (!compiled) return 0;
  auto instance = json::read_document(instance_text);
  if (!instance) return 0;
  (void)(*compiled)->check(instance->value, nullptr);
  return 0;
}
