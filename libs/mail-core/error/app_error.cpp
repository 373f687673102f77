/*
 * Gives the errors their text and debug forms, builds the JSON envelope of a command's answer,
 * maps mail-layer errors to a user code and fixed text, and cleans assistant messages before they
 * are shown. redact_error_message splits the message at white space, replaces secret-looking
 * words, and then cuts the result by character count.
 */
#include "libs/mail-core/error/app_error.hpp"

#include "libs/common/utf8.hpp"
#include "libs/mail-core/error/secret_words.hpp"

namespace vyr {
namespace {

constexpr std::size_t kMaxMessageChars = 300;

std::string debug_form(std::string_view type, const std::string& code, const std::string& message) {
  // Code and message are JSON-quoted, so quotes and control characters in them are escaped. The
  // replace handler substitutes ill-formed UTF-8 instead of failing.
  auto quote = [](const std::string& s) { return json::Value(s).dump(-1, ' ', false, json::Value::error_handler_t::replace); };
  std::string out(type);
  out += " { code: ";
  out += quote(code);
  out += ", message: ";
  out += quote(message);
  out += " }";
  return out;
}

// A word is replaced when the core that secret_word_core extracts from it passes
// core_looks_like_secret.
bool word_is_secret(std::string_view word) { return core_looks_like_secret(secret_word_core(word)); }

// White space by the Unicode White_Space property; an ill-formed byte sequence counts as one
// non-space character. Advances i past the character.
bool next_is_space(std::string_view s, std::size_t& i) {
  auto c = utf8::next(s, i);
  return c && utf8::is_white_space(*c);
}

}  // namespace

std::string AppError::to_string() const { return code + ": " + message; }
std::string AppError::debug() const { return debug_form("AppError", code, message); }
std::string AiError::to_string() const { return code + ": " + message; }
std::string AiError::debug() const { return debug_form("AiError", code, message); }

CommandResponse CommandResponse::success(json::Ordered data) {
  CommandResponse r;
  r.ok_ = true;
  r.data_ = std::move(data);
  return r;
}

CommandResponse CommandResponse::failure(AppError error) {
  CommandResponse r;
  r.ok_ = false;
  r.error_ = std::move(error);
  return r;
}

// data_ stays null in a failure and error_ stays empty in a success; only the side that ok_
// selects is written.
std::string CommandResponse::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["ok"] = ok_;
  if (ok_) {
    out["data"] = data_;
  } else {
    json::Ordered err = json::Ordered::object();
    err["code"] = error_.code;
    err["message"] = error_.message;
    out["error"] = std::move(err);
  }
  // Compact output with no indentation. Ill-formed UTF-8 in the payload or the error text is
  // replaced rather than failing the dump.
  return out.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

AppError app_error_from_mail(const MailError& error) {
  const auto kind = error.kind();
  const std::string& text = error.text();
  // Sentinel texts are matched before the generic code mapping, each only under the listed kinds.
  // GMAIL_API_DISABLED is reported under the code GMAIL_NOT_CONFIGURED.
  if (kind == MailErrorKind::Auth && text == "GMAIL_NOT_SUPPORTED")
    return {"GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"};
  if ((kind == MailErrorKind::Network || kind == MailErrorKind::Protocol) && text == "GMAIL_SEND_UNCERTAIN")
    return {"GMAIL_SEND_UNCERTAIN", "发送结果暂时无法确认，请先检查已发送邮件再重试，避免重复发送。"};
  if (kind == MailErrorKind::Protocol && text == "SMTP_SEND_UNCERTAIN")
    return {"SMTP_SEND_UNCERTAIN", "发送结果暂时无法确认，请先核对收件或已发送，勿重复发送。"};
  if (kind == MailErrorKind::Protocol && text == "GMAIL_API_DISABLED")
    return {"GMAIL_NOT_CONFIGURED", "Gmail 服务暂不可用，请联系应用支持。"};
  if (auto refused = refused_recipient(error)) return {"RECIPIENT_REFUSED", refused->address + "\n" + refused->reply};

  const MailErrorCode code = error.code();
  // Codes without a case below keep this generic text but still report their own code name.
  const char* message = "操作失败：请稍后重试。";
  switch (code) {
    case MailErrorCode::AUTH_FAILED: message = "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"; break;
    case MailErrorCode::GMAIL_APP_PASSWORD_FORMAT: message = "请输入 Google 生成的 16 位应用专用密码。"; break;
    case MailErrorCode::HOST_UNREACHABLE: message = "无法连接服务器：请检查主机名与网络。"; break;
    case MailErrorCode::TIMEOUT: message = "连接超时：请稍后重试。"; break;
    case MailErrorCode::TLS_HANDSHAKE_FAILED: message = "安全连接失败：无法与服务器建立加密连接。"; break;
    case MailErrorCode::TLS_REQUIRED: message = "需要加密连接：不支持明文端口。"; break;
    case MailErrorCode::PROTOCOL_ERROR: message = "服务器响应异常：请稍后重试。"; break;
    case MailErrorCode::NEEDS_REAUTH: message = "授权已过期：请重新登录账户。"; break;
    case MailErrorCode::MAIL_PROXY_NOT_CONFIGURED: message = "请先在网络设置中保存代理地址。"; break;
    case MailErrorCode::NETWORK: message = "网络错误：请检查网络连接。"; break;
    default: break;
  }
  return {std::string(mail_error_code_name(code)), message};
}

AppError redact_error_message(const AiError& error) {
  const std::string& in = error.message;
  std::string out;
  out.reserve(in.size());

  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t start = i;
    // Each pass copies one white-space character or one whole word, so i always moves forward,
    // even over ill-formed bytes.
    if (next_is_space(in, i)) {
      out.append(in, start, i - start);  // white space is copied exactly as it stands
      continue;
    }
    // A word: the maximal run of non-white-space characters.
    std::size_t end = i;
    while (end < in.size()) {
      // Probing a copy keeps end from moving past the space that ends the word.
      std::size_t probe = end;
      if (next_is_space(in, probe)) break;
      end = probe;
    }
    std::string_view word(in.data() + start, end - start);
    if (word_is_secret(word)) out += "[redacted]";
    else out.append(word);
    i = end;
  }

  // Cut to 300 characters (scalar values) plus an ellipsis.
  std::size_t chars = 0, pos = 0;
  // Counting happens after redaction, so each "[redacted]" counts as ten characters toward the
  // 300.
  while (pos < out.size() && chars < kMaxMessageChars) {
    (void)utf8::next(out, pos);
    ++chars;
  }
  // The ellipsis is added only when text remains. A 300-character result is kept whole; a
  // 301-character one becomes its first 300 characters plus "…".
  if (pos < out.size()) {
    out.resize(pos);
    out += "…";
  }
  return {error.code, std::move(out)};
}

}  // namespace vyr
