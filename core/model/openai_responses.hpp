// Responses protocol: request body, stream event step and body reader.
#pragma once

#include <map>

#include "core/model/model_types.hpp"

namespace vyr::core::model {

struct ResponsesSettings {
  std::optional<std::string> model;
};

std::expected<Json, ModelError> responses_request_body(const ModelRequest& request, const ResponsesSettings& settings);

// Output item id -> tool call id, kept across the events of one answer.
using ItemIdMap = std::map<std::string, std::string>;

StepResult parse_responses_stream(ItemIdMap& item_ids, std::string_view event_text);

std::expected<ModelCompletion, ModelError> parse_responses_body(std::string_view body);

}  // namespace vyr::core::model
