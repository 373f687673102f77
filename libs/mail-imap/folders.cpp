/*
 * Selects mailboxes, lists and creates folders, and reads a folder's UIDVALIDITY and highest UID.
 * Folder names from LIST are decoded from IMAP modified UTF-7 for display, while the raw name
 * stays the path used in commands. Special-use roles come from substring matches on the
 * lower-cased LIST attributes. select_reusing lets consecutive operations on one folder skip a
 * repeat SELECT.
 */
#include "libs/common/utf8.hpp"
#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::imap {

std::expected<MailboxStatus, ImapError> select_mailbox(ImapClient& client, std::string_view path) {
  return client.select(path);
}

std::expected<MailboxStatus, ImapError> select_reusing(ImapClient& client, std::string_view path) {
  // Returns the status recorded when this path was last selected, with no server round trip. A
  // different or forgotten selection issues a SELECT.
  if (const auto& sel = client.selection(); sel && sel->path == path) return sel->status;
  return client.select(path);
}

std::optional<SpecialUse> detect_folder_role(std::string_view t) {
  // Substring tests run in a fixed order and the first match wins, so attributes "\sent \trash"
  // give Sent.
  if (t.contains("sent")) return SpecialUse::Sent;
  if (t.contains("draft")) return SpecialUse::Drafts;
  if (t.contains("trash") || t.contains("deleted")) return SpecialUse::Trash;
  if (t.contains("junk") || t.contains("spam")) return SpecialUse::Junk;
  if (t.contains("archive")) return SpecialUse::Archive;
  return std::nullopt;
}

namespace {

// The modified base64 alphabet, with ',' in place of '/'. -1 marks a byte outside it.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) { vyr::utf8::append(out, cp); }

// Decodes the modified base64 run between "&" and "-"; none when a byte is outside the alphabet
// or the UTF-16 is not valid.
std::optional<std::string> decode_run(std::string_view run) {
  std::vector<char16_t> units;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Each character adds six bits, and each time 16 are collected one UTF-16 unit is emitted.
    // Fewer than 16 leftover bits are discarded. "AOk" gives 18 bits: unit 0x00E9 with two bits
    // left over, so "&AOk-" decodes to "é".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units.push_back(static_cast<char16_t>((acc >> bits) & 0xFFFF));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one right after it; a lone low surrogate is refused below.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string decode_mailbox_name(std::string_view name) {
  // Names with no '&' are returned byte for byte, without the per-byte re-encoding done below.
  if (name.find('&') == std::string_view::npos) return std::string(name);
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c != '&') {
      append_utf8(out, static_cast<unsigned char>(c));  // bytes 0x80-0xFF become U+0080-U+00FF
      ++i;
      continue;
    }
    // "&-" is the escaped literal ampersand.
    if (i + 1 < name.size() && name[i + 1] == '-') {
      out.push_back('&');
      i += 2;
      continue;
    }
    auto dash = name.find('-', i + 1);
    // An '&' with no closing '-' later in the name is kept as text.
    if (dash == std::string_view::npos) {
      out.push_back('&');
      ++i;
      continue;
    }
    std::string_view run = name.substr(i + 1, dash - i - 1);
    if (auto decoded = decode_run(run)) out += *decoded;
    else out += std::string(run);
    i = dash + 1;
  }
  return out;
}

MailResult<std::vector<FolderRecord>> list_folders_on(ImapClient& client, const std::string& account_id) {
  auto replies = client.list("", "*");
  if (!replies) return std::unexpected(map_imap_error(replies.error()));
  std::vector<FolderRecord> out;
  out.reserve(replies->size());
  for (const auto& r : *replies) {
    std::string attrs;
    for (const auto& a : r.attributes) {
      if (!attrs.empty()) attrs.push_back(' ');
      attrs += a;
    }
    attrs = utf8::to_lower(attrs);
    FolderRecord f;
    // The id and path use the raw name; only name is decoded for display.
    f.id = account_id + ":" + r.name;
    f.account_id = account_id;
    f.name = decode_mailbox_name(r.name);
    f.path = r.name;
    // subscribed is set for every folder whose attributes lack noselect.
    f.subscribed = !attrs.contains("noselect");
    // Roles come from the attributes only, never from the folder name.
    f.special_use = detect_folder_role(attrs);
    out.push_back(std::move(f));
  }
  return out;
}

MailResult<void> create_folder_on(ImapClient& client, std::string_view name) {
  auto q = quote_imap_string(name);
  if (!q) return std::unexpected(map_imap_error(q.error()));
  if (auto r = client.run("CREATE " + *q); !r) return std::unexpected(map_imap_error(r.error()));
  return {};
}

MailResult<std::pair<std::uint32_t, std::uint32_t>> folder_state_on(ImapClient& client, const FolderRecord& folder) {
  // STATUS below reads the current values; the selection only supplies a fallback UIDVALIDITY.
  auto sel = select_reusing(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  auto st = client.status(folder.path, "(UIDVALIDITY UIDNEXT)");
  if (!st) return std::unexpected(map_imap_error(st.error()));
  std::uint32_t validity = 0;
  // Values from STATUS win. The SELECT's UIDVALIDITY is the fallback, and the result is 0 when
  // neither has one.
  if (auto it = st->items.find("UIDVALIDITY"); it != st->items.end()) validity = static_cast<std::uint32_t>(it->second);
  else if (sel->uid_validity) validity = *sel->uid_validity;
  std::uint32_t highest = 0;
  if (auto it = st->items.find("UIDNEXT"); it != st->items.end()) {
    // The highest UID is taken as UIDNEXT - 1: UIDNEXT 101 gives 100, and UIDNEXT 0 gives 0.
    highest = it->second == 0 ? 0 : static_cast<std::uint32_t>(it->second - 1);
  } else {
    // Without UIDNEXT, every UID is searched and the largest is kept; an empty mailbox gives 0.
    auto uids = client.uid_search("ALL");
    if (!uids) return std::unexpected(map_imap_error(uids.error()));
    for (auto u : *uids) highest = std::max(highest, u);
  }
  return std::pair{validity, highest};
}

}  // namespace vyr::imap
