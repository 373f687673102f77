// The contract records, call params, overlay and host answers read from arbitrary JSON, and the
// dispatcher driven by arbitrary requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app_server/call_worker.hpp"
#include "core/app_server/product_contract.hpp"
#include "core/app_server/product_host.hpp"
#include "core/packs/display_overlay.hpp"

using namespace vyr::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0 is a control byte: bit 0 is the overlay flag, and bits 1 to 3 choose the method; the
  // remaining bytes are the JSON text.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)read_display_overlay(text, data[0] & 1);
  // Only text that reads as one JSON document goes on to the record readers and the dispatcher.
  auto doc = json::read_document(text);
  if (!doc) return 0;
  const Value& v = doc->value;
  (void)read_session_open_params(v);
  (void)read_reference(v);
  (void)read_initialize_request(v);
  (void)read_call_params(v);
  (void)map_transport_answer(v);
  (void)map_tool_answer(v);
  (void)json::strict_equal(v, v);

  static const char* kMethods[] = {"initialize", "session/open", "session/close", "session/cancel", "shutdown",
                                   "embedding/generate", "text/complete", "x"};
  // The context is static, so it is built once per process and is shared by all later inputs,
  // together with whatever session state earlier dispatches left in it.
  static auto context = *build_product_context();
  static bool initialized = false;
  // One "initialize" goes out first, with a product_core binding whose contract and pack fields
  // are copied from the context itself, so that later requests reach a serving session.
  if (!initialized) {
    Value binding = Value::object();
    binding["contract"] = context->contract;
    binding["profile"] = "mail";
    Value pack = Value::object();
    pack["profile"] = "mail";
    pack["pack_id"] = context->pack.pack_id;
    pack["version"] = context->pack.version;
    pack["content_sha256"] = context->pack.content_sha256;
    pack["core_contract"] = context->pack.core_contract;
    pack["tool_contract"] = context->pack.tool_contract;
    binding["pack"] = pack;
    Value params = Value::object();
    params["product_core"] = binding;
    ProductContract::dispatch(*context, Request{RequestId{std::int64_t{1}}, "initialize", params, std::nullopt});
    initialized = true;
  }
  // Example: data[0] = 0x0B gives (11 >> 1) % 8 = 5, which is "embedding/generate", and bit 0 set.
  const char* method = kMethods[(data[0] >> 1) % 8];
  // Skipping these two methods keeps the single initialized session alive for all later inputs.
  if (std::string_view(method) == "initialize" || std::string_view(method) == "shutdown") return 0;  // keep it serving
  // The fuzzed value is sent as the params of a request with id 2, and the answer is then
  // serialized only to check that this does not crash.
  auto out = ProductContract::dispatch(*context, Request{RequestId{std::int64_t{2}}, method, v, std::nullopt});
  (void)serialize(out.response);
  return 0;
}
