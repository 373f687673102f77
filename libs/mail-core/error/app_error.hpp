// The errors of the command boundary and the one response envelope every command answers with.
#pragma once

#include <string>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr {

// Error of the command boundary: an upper-case code and the text shown to the user.
struct AppError {
  std::string code;
  std::string message;
  std::string to_string() const;  // "CODE: message"
  std::string debug() const;      // AppError { code: "...", message: "..." }
  bool operator==(const AppError&) const = default;
};

// Error of the assistant layer; reaches an envelope only through redact_error_message.
struct AiError {
  std::string code;
  std::string message;
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const AiError&) const = default;
};

// {"ok":true,"data":P} or {"ok":false,"error":{"code":C,"message":M}}, compact, keys in that order.
class CommandResponse {
 public:
  static CommandResponse success(json::Ordered data = nullptr);
  static CommandResponse failure(AppError error);
  bool ok() const { return ok_; }
  const json::Ordered& data() const { return data_; }
  const AppError& error() const { return error_; }
  std::string to_json() const;

 private:
  bool ok_ = true;
  json::Ordered data_;
  AppError error_;
};

// Mail-layer failure to user error with a fixed Chinese text (sentinel payloads first). A recipient
// the server refused is RECIPIENT_REFUSED with the message "<address>\n<server reply>" (both cleaned
// for display), which the page puts into its own sentence in the interface's language.
AppError app_error_from_mail(const MailError& error);

// Code copied; message cleaned of key- and token-like words and cut to 300 characters plus "…".
AppError redact_error_message(const AiError& error);

}  // namespace vyr
