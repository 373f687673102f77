// Message search by substring filters over envelope columns and attachment rows.
#pragma once

#include <optional>
#include <vector>

#include "libs/mail-core/storage/envelopes.hpp"

namespace vyr::store {

enum class AttachmentKind : std::uint8_t { Pdf, Image, Document, Spreadsheet, Archive };

struct MessageSearchFilter {
  std::vector<std::string> text_terms;             // subject, preview, sender name, sender address
  std::vector<std::string> from_terms;             // sender name, sender address
  std::vector<std::string> subject_preview_terms;  // subject, preview
  std::vector<std::string> subject_terms;          // subject
  std::vector<AttachmentKind> attachment_kinds;    // MIME type or file-name extension
  std::vector<std::string> filename_terms;         // attachment file name, case-insensitive
  bool has_attachment = false;
};

// The statement text and its parameters (exposed for tests and diagnostics).
struct BuiltSearch {
  std::string sql;
  std::vector<std::string> params;
};
BuiltSearch build_message_search(const std::optional<std::string>& account_id, const MessageSearchFilter& filter,
                                 std::uint32_t limit);

// Envelopes of non-deleted messages matching every condition, newest uid first, at most 200.
// Words are LIKE patterns: "%" and "_" in them act as wildcards.
MailResult<std::vector<MessageEnvelope>> search_messages(Connection& conn, const std::optional<std::string>& account_id,
                                                         const MessageSearchFilter& filter, std::uint32_t limit);

// The same answer, always by running the built statement (the oracle of the in-memory search).
MailResult<std::vector<MessageEnvelope>> search_messages_by_statement(Connection& conn,
                                                                      const std::optional<std::string>& account_id,
                                                                      const MessageSearchFilter& filter,
                                                                      std::uint32_t limit);

}  // namespace vyr::store
