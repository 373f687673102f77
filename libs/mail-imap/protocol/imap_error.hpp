// Failures of the IMAP protocol layer. Their display texts are read by the error mapping.
#pragma once

#include <string>

#include "libs/mail-imap/protocol/stream.hpp"

namespace vyr::imap {

enum class ImapErrorKind {
  No,                  // tagged NO
  Bad,                 // tagged BAD
  ConnectionLost,      // a read returned no bytes
  InvalidInput,        // CR or LF in a quoted argument
  StatusParse,         // a status response that cannot be parsed
  UnexpectedResponse,  // a response of an unexpected kind
  AuthParse,           // AUTHENTICATE continuation not decodable
  Utf8,                // response data not UTF-8 where text is required
  Append,              // APPEND refused before the literal
  HandshakeInterrupted,
  TooLarge,            // a line or literal beyond the client's bounds
  Io,                  // socket or TLS read/write failure
};

struct ImapError {
  ImapErrorKind kind;
  std::string detail;  // reply text, offending character or I/O text
  bool timed_out = false;
  std::string response_code;  // bracketed code of a tagged NO/BAD ("UNAVAILABLE"), upper-cased

  static ImapError no(std::string text, std::string code = {}) {
    return {ImapErrorKind::No, std::move(text), false, std::move(code)};
  }
  static ImapError bad(std::string text, std::string code = {}) {
    return {ImapErrorKind::Bad, std::move(text), false, std::move(code)};
  }
  static ImapError io(const IoError& e) { return {ImapErrorKind::Io, e.text, e.timed_out, {}}; }
  static ImapError of(ImapErrorKind k) { return {k, {}, false, {}}; }

  bool is_io() const { return kind == ImapErrorKind::Io; }
  std::string display() const;
};

}  // namespace vyr::imap
