#pragma once

namespace vyr::shell {
// Contains "@TOKEN@" (the per-launch bridge token) and "@AUTOMATION@" ("true" when a driver
// controls the window), both replaced before injection.
extern const char* const kIpcBridgeScript;
}  // namespace vyr::shell
