/*
 * Builds reply addressing and threading data from a raw original message parsed with GMime.
 * reply_draft_from picks recipients from Reply-To, or from From when Reply-To has no usable
 * address, then adds To and Cc for reply-all. One shared set of lower-cased keys drops the user's
 * own address and any duplicates. reply_thread takes the last Message-ID and a bounded, validated
 * References list. reply_thread_headers renders them as In-Reply-To and References lines, and
 * reply_headers chains the two. Separate helpers map folder names to special-use roles and split
 * separated lists.
 */
#include "libs/mail-core/reply/reply_headers.hpp"

#include <unordered_set>
#include <vector>

#include "libs/mail-core/mime/gmime_access.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::mail {
namespace {

constexpr std::size_t kMaxMessageIdBytes = 970;
constexpr std::size_t kMaxReferences = 30;

// Trimmed and fully lower-cased, so " A@X" and "a@x" count as the same address; the output keeps
// the written form.
std::string address_key(std::string_view addr) {
  return mailtext::to_lower_full(mailtext::trim_white_space(addr));
}

std::vector<mime::Mailbox> header_mailboxes(GMimeObject* obj, const char* name) {
  // Only the last occurrence of the header is used.
  auto raw = mime::last_header(obj, name);
  if (!raw) return {};
  return mime::parse_address_list(*raw);
}

// The addresses of one header not yet in `seen`, in order and as written, joined with ", ".
std::string join_new_addresses(const std::vector<mime::Mailbox>& boxes, std::unordered_set<std::string>& seen) {
  std::string out;
  for (const auto& b : boxes) {
    if (b.addr.empty()) continue;
    // The set insert decides duplicates. The own address is pre-seeded, so it never appears.
    if (!seen.insert(address_key(b.addr)).second) continue;
    if (!out.empty()) out += ", ";
    out += b.addr;
  }
  return out;
}

}  // namespace

std::string_view special_use_name(SpecialUse use) {
  switch (use) {
    case SpecialUse::Inbox: return "inbox";
    case SpecialUse::Drafts: return "drafts";
    case SpecialUse::Sent: return "sent";
    case SpecialUse::Trash: return "trash";
    case SpecialUse::Junk: return "junk";
    case SpecialUse::Archive: return "archive";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

MailResult<ReplyDraft> reply_draft_from(std::string_view raw, std::string_view own_address, bool reply_all) {
  auto msg = mime::parse_gmime_message(raw);
  if (!msg) return std::unexpected(MailError::Parse("Invalid original message"));
  GMimeObject* top = GMIME_OBJECT(msg->get());

  std::unordered_set<std::string> seen;
  seen.insert(address_key(own_address));

  auto primary = header_mailboxes(top, "Reply-To");
  bool usable = false;
  // A Reply-To whose entries all lack an address falls back to From.
  for (const auto& b : primary) usable = usable || !b.addr.empty();
  if (!usable) primary = header_mailboxes(top, "From");

  ReplyDraft d;
  d.to = join_new_addresses(primary, seen);
  // In a plain reply to one's own message, From is filtered out as the own address, so the
  // original To is used instead.
  if (reply_all) {
    std::string more = join_new_addresses(header_mailboxes(top, "To"), seen);
    if (!more.empty()) {
      if (!d.to.empty()) d.to += ", ";
      d.to += more;
    }
    d.cc = join_new_addresses(header_mailboxes(top, "Cc"), seen);
  } else if (d.to.empty()) {
    d.to = join_new_addresses(header_mailboxes(top, "To"), seen);
  }
  return d;
}

bool is_valid_message_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMessageIdBytes) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    std::size_t start = i;
    char32_t c = mailtext::next_scalar(id, i);
    // A U+FFFD that consumed one byte marks bad encoding. A literal U+FFFD takes three bytes and
    // passes.
    if (c == 0xFFFD && i == start + 1) return false;  // not UTF-8
    // Rejects controls, space, DEL, C1 controls and angle brackets, since rendering adds the
    // brackets.
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>') return false;
    if (mailtext::is_white_space(c)) return false;
  }
  return true;
}

MailResult<std::optional<ReplyThread>> reply_thread(std::string_view raw) {
  auto msg = mime::parse_gmime_message(raw);
  if (!msg) return std::unexpected(MailError::Parse("Invalid original message"));
  GMimeObject* top = GMIME_OBJECT(msg->get());

  auto id_raw = mime::last_header(top, "Message-ID");
  // A missing or unparsable Message-ID is success with no thread, not an error.
  if (!id_raw) return std::optional<ReplyThread>();
  auto ids = mime::parse_message_ids(*id_raw);
  if (ids.empty()) return std::optional<ReplyThread>();
  ReplyThread thread;
  thread.message_id = ids.back();
  // An invalid own identity is an error, while invalid references are only skipped.
  if (!is_valid_message_id(thread.message_id)) return std::unexpected(MailError::Parse("Invalid original message identity"));

  if (auto r = mime::last_header(top, "References")) {
    for (auto& item : mime::parse_message_ids(*r)) {
      // At most 30 valid references are kept from the front; invalid ones do not count.
      if (thread.references.size() >= kMaxReferences) break;
      if (is_valid_message_id(item)) thread.references.push_back(std::move(item));
    }
  }
  bool present = false;
  for (const auto& r : thread.references) present = present || r == thread.message_id;
  // The message's own id is appended when absent, so the list can reach 31 entries.
  if (!present) thread.references.push_back(thread.message_id);
  return std::optional<ReplyThread>(std::move(thread));
}

std::string reply_thread_headers(const ReplyThread& thread) {
  // Any invalid id yields an empty string rather than partial headers.
  if (!is_valid_message_id(thread.message_id)) return {};
  for (const auto& r : thread.references)
    if (!is_valid_message_id(r)) return {};
  std::string out = "In-Reply-To: <" + thread.message_id + ">\r\n";
  if (thread.references.empty()) return out;
  out += "References: ";
  for (std::size_t i = 0; i < thread.references.size(); ++i) {
    // Each reference after the first goes on a folded continuation line beginning with a space.
    if (i) out += "\r\n ";
    out += '<';
    out += thread.references[i];
    out += '>';
  }
  out += "\r\n";
  return out;
}

MailResult<std::string> reply_headers(std::string_view raw) {
  auto thread = reply_thread(raw);
  if (!thread) return std::unexpected(thread.error());
  if (!*thread) return std::string();
  return reply_thread_headers(**thread);
}

std::optional<SpecialUse> folder_role_from_name(std::string_view name) {
  std::string n = mailtext::to_lower_full(name);
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  // Inbox needs an exact match; the other roles match substrings in this order, so "sent drafts"
  // is Sent.
  if (n == "inbox" || n == "收件箱") return SpecialUse::Inbox;
  if (has("sent") || has("已发送") || has("发件箱")) return SpecialUse::Sent;
  if (has("draft") || has("草稿")) return SpecialUse::Drafts;
  // "垃圾邮件" begins with "垃圾", so without the exclusion the Junk names below would be classed as
  // Trash first.
  if (has("trash") || has("deleted") || (has("垃圾") && !has("垃圾邮件"))) return SpecialUse::Trash;
  if (has("junk") || has("spam") || has("垃圾邮件")) return SpecialUse::Junk;
  if (has("archive") || has("归档")) return SpecialUse::Archive;
  return std::nullopt;
}

std::string_view trim_quotes(std::string_view text) {
  // Strips every leading and trailing quote; all-quote text gives empty.
  std::size_t b = text.find_first_not_of('"');
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of('"');
  return text.substr(b, e - b + 1);
}

std::optional<std::string_view> split_next(SplitState& st) {
  // pos past the end (size+1) marks the state as exhausted. Empty trimmed pieces are skipped, so
  // "a, ,b" split on ',' yields "a" then "b".
  while (st.pos <= st.text.size()) {
    if (st.pos == st.text.size()) {
      st.pos = st.text.size() + 1;
      return std::nullopt;
    }
    std::size_t e = st.text.find(st.separator, st.pos);
    if (e == std::string_view::npos) e = st.text.size();
    std::string_view piece = mailtext::trim_white_space(st.text.substr(st.pos, e - st.pos));
    st.pos = e == st.text.size() ? e + 1 : e + 1;
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

}  // namespace vyr::mail
