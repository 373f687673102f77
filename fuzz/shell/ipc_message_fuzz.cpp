/*
 * Parses arbitrary text with parse_ipc_message and a fixed 16-character argument, then passes the
 * cmd of any accepted message to split_plugin_call.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/ipc_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = vyr::shell::parse_ipc_message(text, "0123456789abcdef");
  if (m) (void)vyr::shell::split_plugin_call(m->cmd);
  return 0;
}
