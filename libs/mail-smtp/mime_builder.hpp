// The outgoing message of the composer: From, Subject, Message-ID, To, Cc, Bcc, MIME-Version, Date,
// then a multipart/alternative body (text/plain, plus text/html for HTML bodies, both from the
// sanitised HTML with remote images blocked), wrapped in multipart/mixed with one part per
// attachment when there are attachments. Boundaries are 40 and Message-ID left parts 36 random
// ASCII letters and digits; the Bcc header stays in the text (the envelope reader takes it out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"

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

// "type/subtype" with optional "; name=value" parameters, rewritten in canonical form; none when
// the text is not a media type.
std::optional<std::string> canonical_media_type(std::string_view text);

}  // namespace vyr::smtp
