// A streamed Responses answer, cut into events and decoded step by step with its item-id map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/openai_responses.hpp"
#include "core/model/wire_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vyr::core::model::ItemIdMap ids;
  for (const auto& event : vyr::core::model::split_sse_events(text))
    if (!vyr::core::model::parse_responses_stream(ids, event)) break;
  return 0;
}
