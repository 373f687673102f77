/*
 * Maps the product contract's error enums to fixed strings: kind names for pack errors, a debug
 * form for transport errors, and the reason text of a ProductError. ProductError::text builds on
 * the other two functions. It embeds the pack name or the transport debug form for the two kinds
 * that carry a payload. Each switch lists every enumerator. The trailing return is reached only
 * for a value outside the enumeration, such as an out-of-range byte cast to the enum.
 */
#include "core/protocol/product_errors.hpp"

namespace vyr::core {

// Returns a view of a string literal, so the result stays valid for the whole program run.
std::string_view pack_error_name(PackError kind) {
  switch (kind) {
    case PackError::InvalidOverlay: return "InvalidOverlay";
    case PackError::OverlayTooLarge: return "OverlayTooLarge";
    case PackError::OutputConflict: return "OutputConflict";
    case PackError::InvalidBudget: return "InvalidBudget";
    case PackError::ContextTooLarge: return "ContextTooLarge";
    case PackError::PromptTooLarge: return "PromptTooLarge";
    case PackError::InvalidPack: return "InvalidPack";
    case PackError::ProfileMismatch: return "ProfileMismatch";
  }
  // Only a value outside the listed enumerators gets here, and it is reported as the generic pack
  // kind.
  return "InvalidPack";
}

std::string pack_error_text(PackError kind) {
  // For example, PromptTooLarge gives "product pack rejected: PromptTooLarge".
  return "product pack rejected: " + std::string(pack_error_name(kind));
}

std::string transport_error_debug(const TransportError& e) {
  using K = TransportError::Kind;
  // Only the two kinds whose retry_safe flag carries meaning print it. For example, RateLimited
  // with retry_safe true gives "RateLimited { retry_safe: true }".
  auto flagged = [&](std::string_view name) {
    return std::string(name) + " { retry_safe: " + (e.retry_safe ? "true" : "false") + " }";
  };
  switch (e.kind) {
    case K::AuthExpired: return "AuthExpired";
    case K::Forbidden: return "Forbidden";
    case K::InsufficientBalance: return "InsufficientBalance";
    case K::RateLimited: return flagged("RateLimited");
    case K::ServerError: return flagged("ServerError");
    case K::Disconnected: return "Disconnected";
    case K::OriginViolation: return "OriginViolation";
    case K::InvalidRequest: return "InvalidRequest";
    case K::Unreachable: return "Unreachable";
  }
  return "InvalidRequest";
}

// Reads only the payload field that matches kind; the other fields are ignored. request_ref never
// appears in any text, so two CompletionUnconfirmed errors give the same reason.
std::string ProductError::text() const {
  switch (kind) {
    case Kind::PackRejected: return pack_error_text(pack);
    case Kind::EmbeddingUnsupported: return "embedding contract unsupported";
    case Kind::OutsideScope: return "target resource outside session scope";
    case Kind::StaleEpoch: return "stale scope epoch; late result dropped";
    case Kind::Cancelled: return "product call cancelled";
    case Kind::RequestBudgetExceeded: return "product request budget exceeded";
    case Kind::RoundLimitReached: return "tool session round limit reached";
    case Kind::ToolDispatchFailed: return "domain tool dispatch failed";
    case Kind::ToolRejected: return "domain tool is ungranted or arguments violate schema";
    // The nested debug form keeps the retry_safe flag visible in the host's reason, e.g. "managed
    // transport rejected: ServerError { retry_safe: false }".
    case Kind::TransportRejected: return "managed transport rejected: " + transport_error_debug(transport);
    case Kind::TransportBridgeFailed: return "managed transport bridge failed";
    case Kind::CompletionUnconfirmed: return "managed completion unconfirmed";
    case Kind::StructuredOutputViolated: return "structured output contract violated";
    case Kind::AuthRefreshLimitReached: return "auth refresh limit reached";
    case Kind::OutputBudgetExceeded: return "product generation exceeded output budget";
    case Kind::InvalidProviderResponse: return "invalid provider response";
  }
  return "invalid provider response";
}

}  // namespace vyr::core
