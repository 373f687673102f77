/*
 * Reads message data from a folder: flags for given UIDs, full messages for a UID range, message
 * sizes, and a search for one message by identifier among the newest messages. fetch_messages_on
 * can pipeline. It sends the next range ahead before reading the current answer and parks
 * responses for that range on the client's ahead command. A later call for exactly that range
 * takes the command over instead of sending it again. Header blocks are decoded lossily to UTF-8
 * and split into name/value pairs so delivery identifiers can be matched, with a caller-supplied
 * reader as the fallback for Message-ID.
 */
#include <algorithm>
#include <unordered_set>

#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::imap {

// Only ASCII letters are upper-cased, so "\seen" and "\Seen" both match. Keywords and unknown
// flags are ignored and leave the defaults.
MessageFlags flags_from_list(const std::vector<std::string>& flags) {
  MessageFlags out;
  for (const auto& f : flags) {
    // System flags are case-insensitive atoms.
    std::string u = f;
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (u == "\\SEEN") out.seen = true;
    else if (u == "\\FLAGGED") out.flagged = true;
    else if (u == "\\DELETED") out.deleted = true;
    else if (u == "\\DRAFT") out.draft = true;
  }
  return out;
}

MailResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> fetch_flags_on(
    ImapClient& client, const FolderRecord& folder, const std::vector<std::uint32_t>& uids) {
  auto sel = select_reusing(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  // Refreshed flags are only trusted when the stored UIDVALIDITY is set and still equals the
  // server's.
  if (folder.uid_validity == 0 || !sel->uid_validity || *sel->uid_validity != folder.uid_validity)
    return std::unexpected(MailError::Protocol("Mailbox identity changed before flag refresh"));
  std::unordered_set<std::uint32_t> wanted(uids.begin(), uids.end());
  std::vector<std::pair<std::uint32_t, MessageFlags>> out;
  out.reserve(uids.size());
  auto r = client.run("UID FETCH " + uid_set_text(uids) + " (UID FLAGS)", [&](Untagged& u) {
    auto* f = std::get_if<FetchData>(&u);
    if (!f || f->malformed) return;
    auto uid = f->uid();
    if (!uid || !wanted.contains(*uid)) return;  // unsolicited FETCH for other messages
    auto flags = f->flags();
    // A FETCH without a FLAGS item yields all-false flags. UIDs the server does not answer for are
    // simply absent from the result.
    out.emplace_back(*uid, flags ? flags_from_list(*flags) : MessageFlags{});
  });
  if (!r) return std::unexpected(map_imap_error(r.error()));
  return out;
}

namespace {

std::string fetch_messages_command(std::uint32_t first, std::uint32_t last) {
  // The same text is used to send a command and to recognise an ahead command, so both must come
  // from here: 1 and 50 give "UID FETCH 1:50 (BODY.PEEK[] FLAGS)". BODY.PEEK leaves \Seen
  // unchanged on the server.
  return "UID FETCH " + std::to_string(first) + ":" + std::to_string(last) + " (BODY.PEEK[] FLAGS)";
}

// The message of one FETCH response: its UID, flags and body (moved out of the response).
std::optional<FetchedMessage> fetched_message(FetchData& f) {
  if (f.malformed) return std::nullopt;
  auto uid = f.uid();
  if (!uid) return std::nullopt;
  FetchItem* body = nullptr;
  for (auto& item : f.items) {
    // Only a string value counts as the body. A response whose body item has another type yields
    // no message.
    if ((item.name == "BODY[]" || item.name == "RFC822") && item.value.type == SExp::Type::String) {
      body = &item;
      break;
    }
  }
  if (!body) return std::nullopt;
  auto flags = f.flags();
  // Moving the body empties the item, so each FetchData can be turned into a message only once.
  return FetchedMessage{*uid, flags ? flags_from_list(*flags) : MessageFlags{}, std::move(body->value.str)};
}

}  // namespace

MailResult<std::vector<FetchedMessage>> fetch_messages_on(ImapClient& client, const FolderRecord& folder,
                                                          std::uint32_t first, std::uint32_t last,
                                                          std::optional<UidRange> next) {
  // The answer of this very command may already be on its way, sent ahead by the call before.
  std::optional<AheadCommand> taken;
  if (const AheadCommand* a = client.ahead()) {
    const auto& sel = client.selection();
    // The ahead command is reused only if its text, its mailbox and the client's current selection
    // all match this call. Any other ahead command is drained first, so its responses do not mix
    // into this one.
    if (a->text == fetch_messages_command(first, last) && a->mailbox == folder.path && sel && sel->path == folder.path)
      taken = client.take_ahead();
    else if (auto d = client.drain_ahead(); !d)
      return std::unexpected(map_imap_error(d.error()));
  }
  std::string tag;
  if (!taken) {
    auto sel = select_reusing(client, folder.path);
    if (!sel) return std::unexpected(map_imap_error(sel.error()));
    auto sent = client.send(fetch_messages_command(first, last));
    if (!sent) {
      // Forgetting the selection makes the next select_reusing issue a real SELECT.
      client.forget_selection();
      return std::unexpected(map_imap_error(sent.error()));
    }
    tag = std::move(*sent);
  }
  if (next) {
    // The next range is sent before this range's responses are read, so the server can start on it
    // at once.
    if (auto r = client.send_ahead(fetch_messages_command(next->first, next->last), folder.path); !r)
      return std::unexpected(map_imap_error(r.error()));
  }
  std::vector<FetchedMessage> out;
  auto take = [&](Untagged& u) {
    auto* f = std::get_if<FetchData>(&u);
    if (!f) return;
    // On a server that runs commands side by side, the range sent ahead may start answering first.
    if (next && !f->malformed) {
      // With first=1, last=50 and next 51..100, a FETCH for UID 75 is parked on the ahead command,
      // while UID 30 goes into this result. UIDs inside both ranges stay here.
      if (auto uid = f->uid(); uid && next->contains(*uid) && !UidRange{first, last}.contains(*uid)) {
        if (AheadCommand* a = client.ahead()) a->early.push_back(std::move(*f));
        return;
      }
    }
    if (auto m = fetched_message(*f)) out.push_back(std::move(*m));
  };
  std::expected<ResponseText, ImapError> r;
  if (taken) {
    // Responses parked by the previous call come first, then those still streaming in.
    for (auto& f : taken->early)
      if (auto m = fetched_message(f)) out.push_back(std::move(*m));
    taken->early.clear();
    r = client.complete_taken(*taken, take);
  } else {
    r = client.complete(tag, take);
  }
  if (!r) return std::unexpected(map_imap_error(r.error()));
  return out;
}

MailResult<std::vector<MessageSize>> fetch_sizes_on(ImapClient& client, const FolderRecord& folder,
                                                    std::uint32_t first, std::uint32_t last) {
  auto sel = select_reusing(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  std::vector<MessageSize> out;
  auto r = client.run("UID FETCH " + std::to_string(first) + ":" + std::to_string(last) + " (UID RFC822.SIZE)",
                      [&](Untagged& u) {
                        auto* f = std::get_if<FetchData>(&u);
                        if (!f || f->malformed) return;
                        auto uid = f->uid();
                        const FetchItem* size = f->find("RFC822.SIZE");
                        if (!uid || !size || size->value.type != SExp::Type::Atom) return;
                        std::uint64_t n = 0;
                        for (char c : size->value.str) {
                          // A non-digit, or a value already past 2^40 before the next digit, drops
                          // the entry instead of overflowing.
                          if (c < '0' || c > '9' || n > (std::uint64_t{1} << 40)) return;
                          n = n * 10 + static_cast<std::uint64_t>(c - '0');
                        }
                        out.push_back(MessageSize{*uid, n});
                      });
  if (!r) return std::unexpected(map_imap_error(r.error()));
  // Sorted by UID with one entry kept per UID, since more than one FETCH may arrive for a message.
  std::sort(out.begin(), out.end(), [](const MessageSize& a, const MessageSize& b) { return a.uid < b.uid; });
  out.erase(std::unique(out.begin(), out.end(), [](const MessageSize& a, const MessageSize& b) { return a.uid == b.uid; }),
            out.end());
  return out;
}

namespace {

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length comes from the lead byte. A continuation byte or a byte from 0xF8 up as the
    // lead gives 0 and is invalid.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = 0;
    if (ok && len > 1) {
      // Keeps the payload bits of the lead byte: 0x1F for two-byte sequences, 0x0F for three and
      // 0x07 for four.
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) { ok = false; break; }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are refused. "\xC0\x80" encodes 0 in
      // two bytes and becomes two replacement characters, one per byte.
      if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
    }
    // Each bad byte becomes U+FFFD, and decoding restarts at the next byte.
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// (lower-cased name, value) pairs of a header block; continuation lines are joined without a space.
std::vector<std::pair<std::string, std::string>> header_pairs(std::string_view block) {
  std::string text = decode_utf8_lossy(block);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends the header block; anything after it is never scanned.
    if (trim(line).empty()) break;
    // Folded lines extend the previous value, and one before any header is dropped. Lines without
    // a colon are skipped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!pairs.empty()) pairs.back().second += std::string(trim(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      pairs.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return pairs;
}

}  // namespace

// A match on x-vyr-delivery-id must be exact. x-vyr-msgid is compared with surrounding angle
// brackets removed, so "<abc@host>" matches "abc@host".
bool header_block_has_delivery_id(std::string_view header_block, std::string_view wanted) {
  for (const auto& [name, value] : header_pairs(header_block)) {
    if (name == "x-vyr-delivery-id" && value == wanted) return true;
    if (name == "x-vyr-msgid") {
      std::string_view v = value;
      while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
      if (v == wanted) return true;
    }
  }
  return false;
}

// Fallback reader: parses the header block as a message and returns its Message-ID, or none when
// parsing fails.
std::optional<std::string> default_message_id_reader(std::string_view header_block) {
  auto parsed = mime::parse_message(header_block);
  if (!parsed) return std::nullopt;
  return parsed->message_id;
}

MailResult<std::optional<std::uint32_t>> find_by_message_id_on(ImapClient& client, const FolderRecord& folder,
                                                               std::string_view wanted,
                                                               const MessageIdReader& reader) {
  // A fresh SELECT, not a reused one, so EXISTS reflects the mailbox as it is now.
  auto sel = select_mailbox(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  std::uint32_t n = sel->exists;
  if (n == 0) return std::optional<std::uint32_t>{};
  // Only the newest 128 messages by sequence number are searched: EXISTS 500 fetches 373:500, and
  // EXISTS 40 fetches 1:40.
  std::uint32_t first = n >= 128 ? n - 127 : 1;
  std::optional<std::uint32_t> found;
  auto r = client.run("FETCH " + std::to_string(first) + ":" + std::to_string(n) +
                          " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID X-VYR-DELIVERY-ID X-VYR-MSGID)])",
                      [&](Untagged& u) {
                        // The first matching message wins; later responses are still read but
                        // ignored.
                        if (found) return;
                        auto* f = std::get_if<FetchData>(&u);
                        if (!f || f->malformed) return;
                        const FetchItem* block = nullptr;
                        for (const auto& item : f->items) {
                          if ((item.name.starts_with("BODY[HEADER") || item.name == "RFC822.HEADER") &&
                              item.value.type == SExp::Type::String) {
                            block = &item;
                            break;
                          }
                        }
                        if (!block) return;
                        auto uid = f->uid();
                        if (!uid) return;
                        bool match = header_block_has_delivery_id(block->value.str, wanted);
                        // The delivery headers are tried before the reader's Message-ID.
                        if (!match && reader) {
                          auto id = reader(block->value.str);
                          match = id && *id == wanted;
                        }
                        if (match) found = *uid;
                      });
  if (!r) return std::unexpected(map_imap_error(r.error()));
  return found;
}

}  // namespace vyr::imap
