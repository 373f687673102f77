// Decoding of a relayed provider answer (plain JSON or a whole SSE text) into one completion.
// A completion is returned only when the provider itself confirmed the end of its answer.
#pragma once

#include "core/app_server/product_host.hpp"
#include "core/app_server/records.hpp"
#include "core/model/model_types.hpp"

namespace vyr::core::model {

inline constexpr std::size_t kMaxProviderBody = 16777216;

// Splits an SSE body into event texts (non-empty lines joined by line feeds), in pieces of at most
// 4096 bytes; invalid UTF-8 becomes U+FFFD.
std::vector<std::string> split_sse_events(std::string_view body);

std::expected<ModelCompletion, ModelError> decode_provider_response(ResponseMode requested, WireProtocol protocol,
                                                                    const WireResponse& response);

}  // namespace vyr::core::model
