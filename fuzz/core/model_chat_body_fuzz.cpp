// Provider answer bodies are outside input: any bytes must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/claude.hpp"
#include "core/model/openai_chat.hpp"
#include "core/model/openai_responses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vyr::core::model::parse_chat_completion_body(text);
  return 0;
}
