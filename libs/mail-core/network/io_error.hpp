// IoError: the failure value of the connect operations and of proxy URL validation.
// Callers turn it into a MailError by its message text, so the fixed messages are part of the contract.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::net {

enum class IoErrorKind : std::uint8_t {
  InvalidInput,
  PermissionDenied,
  NotFound,
  TimedOut,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_errno = 0;  // set for operating-system failures, 0 otherwise

  // An operating-system failure. Time-outs of connect, read and write (ETIMEDOUT, EAGAIN) are
  // rendered as "operation timed out" so that the error mappers classify them the same on every
  // platform; other errors as the system text followed by " (os error N)".
  static IoError from_errno(int err);
  static IoError make(IoErrorKind kind, std::string message) { return {kind, std::move(message), 0}; }

  // The display text (the message; the mappers lower-case it).
  const std::string& to_string() const { return message; }
};

}  // namespace vyr::net
