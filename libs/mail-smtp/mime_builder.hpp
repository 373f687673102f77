// The outgoing message of the composer: From, Subject, Message-ID, To, Cc, Bcc, MIME-Version, Date,
// then a multipart/alternative body (text/plain, plus text/html for HTML bodies, both from the
// sanitised HTML with remote images blocked), wrapped in multipart/mixed with one part per
// attachment when there are attachments. Boundaries are 40 and Message-ID left parts 36 random
// ASCII letters and digits; the Bcc header stays in the text (the envelope reader takes it out).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-smtp/message_body.hpp"

namespace vyr::smtp {

inline constexpr std::size_t kMaxSubjectBytes = 65536;
inline constexpr std::size_t kMaxBodyBytes = 8388608;

struct AttachmentContent {
  std::string filename;
  std::string mime;     // media type text as stored, e.g. "application/pdf"
  std::string content;  // the file's bytes
};

struct BuildContext {
  Clock* clock = &Clock::system();
  Entropy* entropy = &Entropy::system();
};

MailResult<std::string> build_outgoing_message(const AccountConfig& account, std::string_view to, std::string_view cc,
                                               std::string_view bcc, std::string_view subject, std::string_view body,
                                               bool html, const std::vector<AttachmentContent>& attachments,
                                               const BuildContext& ctx = {});

// The same message for sending as a stream: the header block (ending in CRLF CRLF) in memory and
// the body written piece by piece, its attachments read through `opener` each time it is written.
// Each attachment is read once here (through `scan_opener` when given) to choose its transfer
// encoding and know the body's size. The old single-buffer form above is this message in one string.
struct StreamedMessage {
  std::string header;
  std::shared_ptr<const ComposedBody> body;
};
MailResult<StreamedMessage> build_outgoing_stream(const AccountConfig& account, std::string_view to,
                                                  std::string_view cc, std::string_view bcc, std::string_view subject,
                                                  std::string_view body, bool html,
                                                  std::vector<AttachmentRef> attachments, AttachmentOpener opener,
                                                  const BuildContext& ctx = {},
                                                  const AttachmentOpener* scan_opener = nullptr);

// "type/subtype" with optional "; name=value" parameters, rewritten in canonical form; none when
// the text is not a media type.
std::optional<std::string> canonical_media_type(std::string_view text);

}  // namespace vyr::smtp
