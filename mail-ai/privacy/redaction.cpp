/*
 * Filters a summary line in three passes, each reading the previous pass's output. First,
 * credential-looking words and the word after a bearer word become "[redacted]". Second, each
 * whitespace-delimited piece gets its e-mail address masked. Third, digit runs are starred out
 * when they look like a one-time code next to a code word or like a phone number. Each pass copies
 * everything it does not mask unchanged, including the white-space characters between words.
 */
#include "mail-ai/privacy/redaction.hpp"

#include <array>
#include <vector>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/error/secret_words.hpp"

namespace vyr::ai {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Both views point into the text being split, with tail directly after word.
struct Piece {
  std::string_view word;
  std::string_view tail;  // the one white-space character that ended the word (may be empty)
};

// Cuts after every white-space character; an ill-formed byte counts as a non-space character.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  // Consecutive white space yields pieces with an empty word. Text that ends in white space gets
  // no extra final piece, and empty text yields none.
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    auto c = utf8::next(text, i);
    if (c && utf8::is_white_space(*c)) {
      f(Piece{text.substr(start, at - start), text.substr(at, i - at)});
      start = i;
    }
  }
  if (start < text.size()) f(Piece{text.substr(start), {}});
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool all_hex(std::string_view s) {
  for (unsigned char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// Pass 1: credential-looking words; a bare bearer word redacts the next word whatever its length.
std::string redact_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool redact_next = false;
  for_each_piece(text, [&](const Piece& p) {
    // Empty words do not use up a pending bearer redaction, so "Bearer  abc" with two spaces still
    // redacts abc.
    if (p.word.empty()) {
      out.append(p.tail);
      return;
    }
    if (redact_next) {
      out.append(kRedacted).append(p.tail);
      redact_next = false;
      return;
    }
    std::string_view core = secret_word_core(p.word);
    // The bearer word itself is kept. Only the next non-empty word is replaced, and a bearer word
    // at the very end redacts nothing.
    if (core.size() == 6 && ascii_iequals(core, "bearer")) {
      redact_next = true;
    } else if (core.size() >= 12 && (core_looks_like_secret(core) || (core.size() >= 32 && all_hex(core)))) {
      out.append(kRedacted).append(p.tail);
      return;
    }
    out.append(p.word).append(p.tail);
  });
  return out;
}

// Pass 3: the characters of the text with the byte range each came from, so that what is not
// masked is copied byte for byte (an ill-formed subpart is one character).
struct Char {
  char32_t c;
  std::size_t begin, end;
};

constexpr std::array<std::string_view, 6> kCodeWords = {"验证码", "校验码", "动态码", "短信码", "otp", "code"};

std::string mask_codes_and_phones(std::string_view text) {
  std::vector<Char> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    auto c = utf8::next(text, i);
    chars.push_back({c.value_or(0xFFFD), at, i});
  }
  std::string out;
  out.reserve(text.size());
  const std::size_t n_chars = chars.size();
  std::size_t i = 0;
  while (i < n_chars) {
    // A '+' starts a candidate only when a digit follows it directly.
    bool plus = chars[i].c == '+' && i + 1 < n_chars && is_digit(chars[i + 1].c);
    if (!plus && !is_digit(chars[i].c)) {
      out.append(text.substr(chars[i].begin, chars[i].end - chars[i].begin));
      ++i;
      continue;
    }
    std::size_t run = plus ? i + 1 : i;
    std::size_t k = run;
    std::string digits;
    while (k < n_chars && is_digit(chars[k].c)) digits.push_back(char(chars[k++].c));
    const std::size_t n = digits.size();

    // The up to 24 characters before the candidate, ASCII letters lower-cased.
    std::string context;
    // The context is the up to 24 characters before the candidate's first character, including a
    // leading '+'. With ASCII lower-cased, "Code" or "OTP" match too.
    for (std::size_t j = i >= 24 ? i - 24 : 0; j < i; ++j) {
      char32_t c = chars[j].c;
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      utf8::append(context, c);
    }
    bool code_word = false;
    for (auto w : kCodeWords) code_word = code_word || context.find(w) != std::string::npos;

    // A code near a code word is masked before the phone rules are tried, so "code 123456" becomes
    // "code ******". An 11-digit run is never a code and falls to the phone rule.
    if (n >= 4 && n <= 8 && code_word) {
      out.append(n, '*');
    } else if ((!plus && n == 11 && digits[0] == '1' && digits[1] >= '3' && digits[1] <= '9') ||
               (plus && n >= 8 && n <= 15)) {
      if (plus) out.push_back('+');
      out.append(digits, 0, 3).append("****").append(digits, n - 4, 4);
    } else {
      // Unmasked runs, including any leading '+', are copied from the original bytes.
      out.append(text.substr(chars[i].begin, chars[k - 1].end - chars[i].begin));
    }
    // Scanning resumes after the whole digit run, so a run is never split into two candidates.
    i = k;
  }
  return out;
}

}  // namespace

// The word ends at its first white-space character, and only that word is examined.
std::string mask_email(std::string_view piece) {
  // The piece's word and its trailing white space.
  std::size_t word_end = piece.size();
  {
    std::size_t i = 0;
    while (i < piece.size()) {
      std::size_t at = i;
      auto c = utf8::next(piece, i);
      if (c && utf8::is_white_space(*c)) {
        word_end = at;
        break;
      }
    }
  }
  std::string_view word = piece.substr(0, word_end), tail = piece.substr(word_end);
  std::size_t b = 0;
  while (b < word.size() && !is_alnum(word[b])) ++b;
  if (b == word.size()) return std::string(piece);
  std::size_t e = word.size();
  while (!is_alnum(word[e - 1])) --e;
  std::string_view core = word.substr(b, e - b);
  std::size_t at = core.find('@');
  // An '@' at the start of the core, a domain without an inner '.', or any domain byte other than
  // an ASCII letter, digit, '-' or '.' leaves the piece unchanged.
  if (at == std::string_view::npos || at == 0) return std::string(piece);
  std::string_view local = core.substr(0, at), domain = core.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.')
    return std::string(piece);
  for (unsigned char c : domain)
    if (!(is_alnum(c) || c == '-' || c == '.')) return std::string(piece);
  std::string out(word.substr(0, b));
  // Only the first byte of the local part is kept.
  out.push_back(local.front());
  out.append("***@").append(domain).append(word.substr(e)).append(tail);
  return out;
}

std::string redact_sensitive_text(std::string_view text) {
  std::string credentials = redact_credentials(text);
  std::string emails;
  emails.reserve(credentials.size());
  for_each_piece(credentials, [&](const Piece& p) {
    // The view spans the word and its tail together, which is possible because the tail directly
    // follows the word in the buffer.
    emails.append(mask_email(std::string_view(p.word.data(), p.word.size() + p.tail.size())));
  });
  return mask_codes_and_phones(emails);
}

}  // namespace vyr::ai
