/*
 * Derives the SMTP envelope and the data to send from a raw message. for_each_header_line walks
 * lines up to the first empty one. header_field_values gathers and unfolds every instance of a
 * field for envelope_from_raw to parse. split_for_sending cuts at the blank line and rebuilds the
 * header without Bcc. Field names match ignoring ASCII case.
 */
#include "libs/mail-smtp/envelope.hpp"

#include "libs/mail-smtp/address_list.hpp"

namespace vyr::smtp {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// This trim also strips CR and LF, not just blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Calls f(line) for each header line (CR before LF dropped) up to the first empty line.
template <class F>
void for_each_header_line(std::string_view raw, F&& f) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    f(line);
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

MailError invalid() { return MailError::InvalidArgument(std::string(kInvalidAddress)); }

}  // namespace

std::string header_field_values(std::string_view raw, std::string_view field_name) {
  std::string out;
  bool matched = false;
  for_each_header_line(raw, [&](std::string_view line) {
    // matched persists across lambda calls, so a continuation line joins the value only when the
    // field it follows matched.
    if (line.front() == ' ' || line.front() == '\t') {
      if (matched) {
        out += ' ';
        out += trim(line);
      }
      return;
    }
    std::size_t colon = line.find(':');
    matched = colon != std::string_view::npos && equal_ci(line.substr(0, colon), field_name);
    if (matched) {
      std::string_view value = trim(line.substr(colon + 1));
      // Repeated fields read as one list: two To lines "a@x" and "b@y" give "a@x, b@y".
      if (!out.empty()) out += ", ";
      out += value;
    }
  });
  return out;
}

MailResult<Envelope> envelope_from_raw(std::string_view raw) {
  if (raw.size() > kMaxMessageBytes) return std::unexpected(MailError::InvalidArgument("Message exceeds 100 MiB"));
  Envelope env;
  // From must hold exactly one mailbox; its display name is dropped.
  auto from = parse_single_mailbox(header_field_values(raw, "from"));
  if (!from) return std::unexpected(invalid());
  env.from = from->address;
  for (std::string_view field : {"to", "cc", "bcc"}) {
    std::string text = header_field_values(raw, field);
    if (trim(text).empty()) continue;
    auto list = parse_address_list(text);
    if (!list) return std::unexpected(list.error());
    for (auto& mb : *list) {
      bool seen = false;
      for (const auto& r : env.recipients) seen = seen || equal_ci(r, mb.address);
      if (!seen) env.recipients.push_back(std::move(mb.address));
    }
  }
  if (env.recipients.empty()) return std::unexpected(invalid());
  return env;
}

MailResult<OutgoingData> split_for_sending(std::string_view raw) {
  // A bare LF LF separator is used only when no CRLF CRLF exists.
  std::size_t sep = raw.find("\r\n\r\n");
  std::size_t sep_len = 4;
  if (sep == std::string_view::npos) {
    sep = raw.find("\n\n");
    sep_len = 2;
  }
  if (sep == std::string_view::npos) return std::unexpected(MailError::Parse("Missing MIME header boundary"));
  std::string_view block = raw.substr(0, sep);
  OutgoingData out;
  out.body = raw.substr(sep + sep_len);
  bool dropping = false;
  bool first = true;
  std::size_t pos = 0;
  // The <= lets the last header line be emitted. Continuation lines inherit dropping, so a folded
  // Bcc is removed whole.
  while (pos <= block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!continuation) {
      std::size_t colon = line.find(':');
      dropping = colon != std::string_view::npos && equal_ci(line.substr(0, colon), "bcc");
    }
    if (!dropping) {
      if (!first) out.header += "\r\n";
      out.header += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.header += "\r\n\r\n";
  return out;
}

}  // namespace vyr::smtp
