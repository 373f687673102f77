/*
 * Turns an ImapError into the text shown for it: fixed wording for each kind, with the server's
 * reply text added for tagged NO and BAD, the offending character for InvalidInput, and the I/O
 * text alone for Io.
 */
#include "libs/mail-imap/protocol/imap_error.hpp"

namespace vyr::imap {

std::string ImapError::display() const {
  switch (kind) {
    // An empty reply text is replaced by a fixed phrase, so the message never ends in a bare
    // colon.
    case ImapErrorKind::No: return "No Response: " + (detail.empty() ? std::string("no explanation given") : detail);
    case ImapErrorKind::Bad: return "Bad Response: " + (detail.empty() ? std::string("no explanation given") : detail);
    case ImapErrorKind::ConnectionLost: return "Connection Lost";
    case ImapErrorKind::InvalidInput: return "Invalid character in input: '" + detail + "'";
    case ImapErrorKind::StatusParse: return "Unable to parse status response";
    case ImapErrorKind::UnexpectedResponse: return "Encountered unexpected parse response";
    case ImapErrorKind::AuthParse: return "Unable to parse authentication response";
    case ImapErrorKind::Utf8: return "Unable to parse data as UTF-8 text";
    case ImapErrorKind::Append: return "Could not append mail to mailbox";
    case ImapErrorKind::HandshakeInterrupted: return "the handshake process was interrupted";
    case ImapErrorKind::TooLarge: return "Response too large";
    case ImapErrorKind::Io: return detail;
  }
  return detail;
}

}  // namespace vyr::imap
