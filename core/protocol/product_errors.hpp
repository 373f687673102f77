// The refusals of the product contract: ProductError, TransportError and PackError, with their
// fixed texts. The text of a ProductError is what reaches the host as an error "reason".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::core {

enum class PackError : std::uint8_t {
  InvalidOverlay,
  OverlayTooLarge,
  OutputConflict,
  InvalidBudget,
  ContextTooLarge,
  PromptTooLarge,
  InvalidPack,
  ProfileMismatch,
};

std::string_view pack_error_name(PackError kind);
// "product pack rejected: " and the kind name.
std::string pack_error_text(PackError kind);

struct TransportError {
  enum class Kind : std::uint8_t {
    AuthExpired,
    Forbidden,
    InsufficientBalance,
    RateLimited,
    ServerError,
    Disconnected,
    OriginViolation,
    InvalidRequest,
    // The host could not reach the provider before any byte of the request left.
    Unreachable,
  };
  Kind kind = Kind::AuthExpired;
  bool retry_safe = false;  // only meaningful for RateLimited and ServerError
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// "AuthExpired", or "RateLimited { retry_safe: true }" for the two kinds that carry the flag.
std::string transport_error_debug(const TransportError& error);

struct ProductError {
  enum class Kind : std::uint8_t {
    PackRejected,
    EmbeddingUnsupported,
    OutsideScope,
    StaleEpoch,
    Cancelled,
    RequestBudgetExceeded,
    RoundLimitReached,
    ToolDispatchFailed,
    ToolRejected,
    TransportRejected,
    TransportBridgeFailed,
    CompletionUnconfirmed,
    StructuredOutputViolated,
    AuthRefreshLimitReached,
    OutputBudgetExceeded,
    InvalidProviderResponse,
  };
  Kind kind = Kind::InvalidProviderResponse;
  PackError pack = PackError::InvalidPack;  // PackRejected
  TransportError transport;                  // TransportRejected
  std::string request_ref;                   // CompletionUnconfirmed

  static ProductError of(Kind kind) { return ProductError{kind, {}, {}, {}}; }
  static ProductError pack_rejected(PackError pack) { return ProductError{Kind::PackRejected, pack, {}, {}}; }
  static ProductError transport_rejected(TransportError t) { return ProductError{Kind::TransportRejected, {}, t, {}}; }
  static ProductError unconfirmed(std::string ref) {
    return ProductError{Kind::CompletionUnconfirmed, {}, {}, std::move(ref)};
  }

  std::string text() const;
};

}  // namespace vyr::core
