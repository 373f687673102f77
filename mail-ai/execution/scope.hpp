// Scope: the host's form of the authorisation scope an assistant execution runs under. Five members
// in this order: product, environment, principal, resource, epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "libs/common/json.hpp"

namespace vyr::ai {

struct Scope {
  std::string product;
  std::string environment;
  std::string principal;
  std::string resource;
  std::uint64_t epoch = 0;

  // {"product":..,"environment":..,"principal":..,"resource":..,"epoch":N}, members in that order.
  json::Ordered to_json() const;
  // Reads the five members (other members ignored); a missing or mistyped member is unreadable,
  // with the JSON reader's text naming "struct Scope".
  static std::expected<Scope, std::string> from_json(const json::Value& value);

  friend bool operator==(const Scope&, const Scope&) = default;
};

}  // namespace vyr::ai
