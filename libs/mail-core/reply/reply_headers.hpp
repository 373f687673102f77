// Reply recipients and the In-Reply-To/References block of a reply, worked out from the stored raw
// message being answered; a folder's role guessed from its name; two small text routines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::mail {

struct ReplyDraft {
  std::string to;  // bare addresses joined with ", "
  std::string cc;
  bool operator==(const ReplyDraft&) const = default;
};

enum class SpecialUse { Inbox, Drafts, Sent, Trash, Junk, Archive };

// "inbox", "drafts", "sent", "trash", "junk", "archive".
std::string_view special_use_name(SpecialUse use);

// Recipients of a reply (or reply-all) to `raw`, leaving out `own_address` and repeats.
// Fails with Parse "Invalid original message" when the message cannot be parsed.
MailResult<ReplyDraft> reply_draft_from(std::string_view raw, std::string_view own_address, bool reply_all);

// The thread a reply joins: the answered message's identifier and the references of the reply
// (the answered message's References, up to 30 valid ones, then its identifier unless already
// named), all without angle brackets.
struct ReplyThread {
  std::string message_id;
  std::vector<std::string> references;
  bool operator==(const ReplyThread&) const = default;
};

// The thread of a reply to `raw`; none when the message has no identifier. Fails with Parse
// "Invalid original message" (unparsable) or "Invalid original message identity" (an identifier
// that could break the header).
MailResult<std::optional<ReplyThread>> reply_thread(std::string_view raw);

// "In-Reply-To: <id>\r\nReferences: <a>\r\n <b>...\r\n" for a thread; the empty text when one of
// its identifiers is not a valid one (the block is written only from identifiers that cannot
// break a header line).
std::string reply_thread_headers(const ReplyThread& thread);

// The block of `reply_thread_headers` for a reply to `raw`, or the empty text when the message has
// no identifier; failures as `reply_thread`.
MailResult<std::string> reply_headers(std::string_view raw);

// 1 to 970 bytes without controls, spaces, angle brackets or Unicode white space.
bool is_valid_message_id(std::string_view id);

std::optional<SpecialUse> folder_role_from_name(std::string_view name);

// The text without every leading and trailing '"'.
std::string_view trim_quotes(std::string_view text);

// Iterator state over a text split at one separator character.
struct SplitState {
  std::string_view text;
  char separator;
  std::size_t pos = 0;
};

// The next piece, trimmed of Unicode white space; empty pieces are skipped; absent at the end.
std::optional<std::string_view> split_next(SplitState& state);

}  // namespace vyr::mail
