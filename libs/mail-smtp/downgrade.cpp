/*
 * Re-encodes a message for a 7-bit transport. split_fields cuts the CRLF header block into fields,
 * keeping both raw and unfolded text. downgrade_to_7bit first scans all fields to decide whether
 * the body is convertible. It then rewrites each field: ASCII fields are copied raw, 8-bit address
 * fields are rebuilt through the address parser, and other 8-bit fields become encoded words.
 * Last, an 8-bit body is encoded as quoted-printable.
 */
#include "libs/mail-smtp/downgrade.hpp"

#include <vector>

#include "libs/mail-smtp/address_list.hpp"
#include "libs/mail-smtp/mime_encode.hpp"

namespace vyr::smtp {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Field {
  std::string name;
  std::string raw;    // the field's lines as written, CRLF-joined, without the final CRLF
  std::string value;  // unfolded value
};

// A line starting with a blank extends the previous field: CRLF plus the line is added to raw, and
// one space plus the trimmed line to value. A line without ':' becomes a field named by the whole
// line. The first empty line ends the scan.
std::vector<Field> split_fields(std::string_view header) {
  std::vector<Field> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t nl = header.find("\r\n", pos);
    if (nl == std::string_view::npos) nl = header.size();
    std::string_view line = header.substr(pos, nl - pos);
    pos = nl + 2;
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().raw += "\r\n";
      out.back().raw += line;
      out.back().value += ' ';
      out.back().value += trim(line);
      continue;
    }
    Field f;
    std::size_t colon = line.find(':');
    f.name = std::string(colon == std::string_view::npos ? line : line.substr(0, colon));
    f.raw = std::string(line);
    f.value = colon == std::string_view::npos ? std::string() : std::string(trim(line.substr(colon + 1)));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

bool has_eight_bit(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

std::optional<std::string> downgrade_to_7bit(std::string_view header, std::string_view body) {
  auto fields = split_fields(header);
  bool body_8bit = has_eight_bit(body);
  std::string content_type = "text/plain";
  for (const auto& f : fields) {
    std::string n = lower(f.name);
    if (n == "content-type") content_type = lower(f.value);
    if (n == "content-transfer-encoding") {
      std::string v = lower(f.value);
      // An 8-bit body already declared under another encoding, such as quoted-printable, gives
      // none rather than being encoded twice.
      if (body_8bit && v != "8bit" && v != "binary" && v != "7bit") return std::nullopt;
    }
  }
  // Without any Content-Type field the body counts as text/plain. When several appear, the last
  // one decides.
  if (body_8bit && !content_type.starts_with("text/")) return std::nullopt;

  std::string out;
  bool cte_written = false;
  for (const auto& f : fields) {
    std::string n = lower(f.name);
    if (n == "content-transfer-encoding" && body_8bit) {
      out += "Content-Transfer-Encoding: quoted-printable\r\n";
      cte_written = true;
      continue;
    }
    if (!has_eight_bit(f.raw)) {
      out += f.raw + "\r\n";
      continue;
    }
    // Only display names become encoded words here. An 8-bit address cannot be written in 7 bits,
    // so it gives none.
    if (n == "from" || n == "to" || n == "cc" || n == "bcc" || n == "reply-to" || n == "sender") {
      auto list = parse_address_list(f.value);
      if (!list) return std::nullopt;
      for (const auto& mb : *list)
        if (has_eight_bit(mb.address)) return std::nullopt;
      out += format_address_field(f.name, *list) + "\r\n";
      continue;
    }
    // The second argument is the column after "Name: ", e.g. 9 for Subject.
    out += f.name + ": " + encode_unstructured(f.value, f.name.size() + 2) + "\r\n";
  }
  if (body_8bit && !cte_written) out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  if (body_8bit) out += quoted_printable(body, true);
  else out += body;
  return out;
}

}  // namespace vyr::smtp
