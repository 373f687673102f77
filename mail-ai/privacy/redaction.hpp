// The assistant's privacy filter for activity summary lines: credential-looking words are
// replaced, e-mail addresses masked, one-time codes near a code word and phone numbers starred
// out. Text sent to a model never passes through it.
#pragma once

#include <string>
#include <string_view>

namespace vyr::ai {

// The three passes in order: credential words, e-mail addresses, codes and phone numbers. A text
// with nothing to mask comes back byte for byte.
std::string redact_sensitive_text(std::string_view text);

// One piece (a word and the single white-space character that ended it, if any) with its e-mail
// address masked: "a.person@x.org," becomes "a***@x.org,".
std::string mask_email(std::string_view piece);

}  // namespace vyr::ai
