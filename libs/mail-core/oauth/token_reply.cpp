/*
 * Reads one HTTP/1.x reply from a token endpoint off a byte reader and returns its body as a UTF-8
 * string. read_token_reply reads the status line and then the header lines, each through
 * read_reply_line, which stops at CRLF, caps the line length and rejects bad UTF-8. The headers
 * choose the body framing: chunked, Content-Length, or reading until the peer closes. Conflicting,
 * repeated or malformed framing headers give a framing error. Header, body and trailer sizes are
 * capped by the kToken* limits. I/O failures become Network errors and a non-UTF-8 body is an Auth
 * error.
 */
#include <cctype>

#include "libs/mail-core/oauth/token_client.hpp"

namespace vyr::oauth {
namespace {

MailError framing() { return MailError::Network("token HTTP framing invalid"); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte. Continuation bytes 0x80–0xBF, the overlong two-byte
    // leads 0xC0/0xC1 and leads above 0xF4 all give 0. For example, 0xE4 gives 3.
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keep only the payload bits of the lead byte. The continuation loop then shifts in 6 bits per
    // byte.
    char32_t cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Reject overlong three- and four-byte forms, UTF-16 surrogates and scalars above U+10FFFF.
    // Overlong two-byte forms were already excluded by the 0xC2 lead floor.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only case fold, compared byte by byte after an equal-length check.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An unsigned number in the given radix with an optional leading "+", or none.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, int radix) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // A letter digit beyond the radix fails, so "1a" is rejected in radix 10 but accepted in radix
    // 16.
    if (d >= radix) return std::nullopt;
    // Overflow guard: v*radix+d fits only when v ≤ (UINT64_MAX−d)/radix, with floor division.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Reads a single byte per call, so nothing past the CRLF is consumed and the reader is left
// exactly at the next line or the body. A bare LF does not end a line.
MailResult<std::string> read_reply_line(ByteReader& r) {
  std::string line;
  for (;;) {
    char c;
    auto n = r.read(&c, 1);
    if (!n) return std::unexpected(MailError::Network("token HTTP read: " + n.error().message));
    // A zero-byte read means the stream ended before the CRLF.
    if (*n == 0) return std::unexpected(MailError::Network("token HTTP read: failed to fill whole buffer"));
    line.push_back(c);
    if (line.size() >= 2 && line.ends_with("\r\n")) break;
    if (line.size() >= kTokenLineLimit) return std::unexpected(MailError::Network("token HTTP line too large"));
  }
  // Returned lines never include their CRLF.
  line.resize(line.size() - 2);
  if (!valid_utf8(line)) return std::unexpected(MailError::Network("token HTTP header encoding invalid"));
  return line;
}

// Appends exactly n bytes to out. On error or early EOF, out is shrunk back to the bytes actually
// read.
std::expected<void, net::IoError> read_exact(ByteReader& r, std::string& out, std::size_t n) {
  std::size_t start = out.size();
  out.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    auto k = r.read(out.data() + start + got, n - got);
    if (!k) {
      out.resize(start + got);
      return std::unexpected(k.error());
    }
    if (*k == 0) {
      out.resize(start + got);
      return std::unexpected(net::IoError::make(net::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    got += *k;
  }
  return {};
}

MailError body_error(const net::IoError& e) { return MailError::Network("token HTTP body: " + e.message); }

}  // namespace

MailResult<std::string> read_token_reply(ByteReader& r) {
  auto status_line = read_reply_line(r);
  if (!status_line) return std::unexpected(status_line.error());
  {
    std::string_view line = *status_line;
    std::string_view words[2];
    std::size_t count = 0, i = 0;
    // Only the first two whitespace-separated words are taken; the reason phrase is ignored.
    while (i < line.size() && count < 2) {
      while (i < line.size() && ascii_ws(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !ascii_ws(line[i])) ++i;
      if (i > start) words[count++] = line.substr(start, i - start);
    }
    if (count < 2 || (words[0] != "HTTP/1.1" && words[0] != "HTTP/1.0")) return std::unexpected(framing());
    auto status = parse_unsigned(words[1], 10);
    // The status must be a decimal number no greater than 65535.
    if (!status || *status > 65535 || words[1].find_first_not_of("+0123456789") != std::string_view::npos)
      return std::unexpected(framing());
    // The body is read for 2xx and for 4xx/5xx replies alike. Any other status, such as 1xx or
    // 3xx, stops with a Network error.
    bool accepted = (*status >= 200 && *status <= 299) || (*status >= 400 && *status <= 599);
    if (!accepted) return std::unexpected(MailError::Network("token endpoint unexpected HTTP status"));
  }

  // The status line counts without its CRLF, while each header line adds 2 bytes for its own CRLF.
  std::size_t header_bytes = status_line->size();
  std::optional<std::uint64_t> length;
  bool chunked = false, seen_te = false;
  for (;;) {
    auto line = read_reply_line(r);
    if (!line) return std::unexpected(line.error());
    header_bytes += line->size() + 2;
    // The limit is checked before the empty-line test, so the terminating blank line counts too.
    if (header_bytes > kTokenHeaderLimit) return std::unexpected(framing());
    if (line->empty()) break;
    auto colon = line->find(':');
    // Lines without a colon are rejected. Headers other than the two framing ones are ignored.
    if (colon == std::string::npos) return std::unexpected(framing());
    std::string_view name = std::string_view(*line).substr(0, colon);
    std::string_view value = trim(std::string_view(*line).substr(colon + 1));
    if (iequals(name, "content-length")) {
      // A second Content-Length is rejected even when it has the same value.
      if (length) return std::unexpected(framing());
      auto v = parse_unsigned(value, 10);
      if (!v || value.find_first_not_of("+0123456789") != std::string_view::npos) return std::unexpected(framing());
      length = *v;
    } else if (iequals(name, "transfer-encoding")) {
      // The value must be exactly "chunked" in any case, and may appear only once. For example,
      // "gzip, chunked" fails.
      if (seen_te || !iequals(value, "chunked")) return std::unexpected(framing());
      seen_te = chunked = true;
    }
  }

  std::string body;
  // A reply carrying both framing headers is rejected.
  if (chunked && length) return std::unexpected(framing());
  if (chunked) {
    for (;;) {
      auto size_line = read_reply_line(r);
      if (!size_line) return std::unexpected(size_line.error());
      // Chunk extensions after ";" are dropped and the size is read as hex.
      std::string_view size_text = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
      auto size = parse_unsigned(size_text, 16);
      if (!size) return std::unexpected(framing());
      if (*size == 0) break;
      // Compared by subtraction so nothing overflows. body.size() stays within the limit because
      // every earlier chunk passed this same test.
      if (*size > kTokenBodyLimit - body.size()) return std::unexpected(framing());
      if (auto ok = read_exact(r, body, static_cast<std::size_t>(*size)); !ok) return std::unexpected(body_error(ok.error()));
      std::string crlf;
      // Each chunk's data must be followed by exactly CRLF.
      if (!read_exact(r, crlf, 2) || crlf != "\r\n") return std::unexpected(framing());
    }
    // Trailer lines are read and discarded until the blank line, with their total size capped.
    std::size_t trailer_bytes = 0;
    for (;;) {
      auto line = read_reply_line(r);
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      trailer_bytes += line->size() + 2;
      if (trailer_bytes > kTokenTrailerLimit) return std::unexpected(framing());
    }
  } else if (length) {
    if (*length > kTokenBodyLimit) return std::unexpected(framing());
    if (auto ok = read_exact(r, body, static_cast<std::size_t>(*length)); !ok) return std::unexpected(body_error(ok.error()));
  } else {
    // Delimited by the peer closing the connection.
    char buf[16384];
    // Reads blocks until a zero-byte read. The limit is checked after each append, so an oversize
    // body errors out rather than being returned.
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return std::unexpected(body_error(n.error()));
      if (*n == 0) break;
      body.append(buf, *n);
      if (body.size() > kTokenBodyLimit) return std::unexpected(framing());
    }
  }
  if (!valid_utf8(body)) return std::unexpected(MailError::Auth("token response is not UTF-8 JSON"));
  return body;
}

}  // namespace vyr::oauth
