// A streamed Messages answer, cut into events and decoded step by step with its state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/claude.hpp"
#include "core/model/wire_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vyr::core::model::MessagesStreamState state;
  for (const auto& event : vyr::core::model::split_sse_events(text))
    if (!vyr::core::model::read_messages_event(event, state)) break;
  return 0;
}
