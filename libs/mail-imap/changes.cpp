/*
 * Writes changes to messages on the server: flag stores, UID-limited expunges, moves between
 * folders of one account, and appends. Each write selects the folder first. Where a stored
 * UIDVALIDITY is compared, the write is refused when the server's mailbox no longer matches it, so
 * UIDs kept locally are never applied to other messages. A move is checked by check_move_request
 * before any server traffic. It then uses MOVE when the server advertises it, and otherwise COPY,
 * \Deleted and UID EXPUNGE, which needs UIDPLUS. Every client failure becomes a MailError through
 * map_imap_error.
 */
#include <algorithm>
#include <unordered_set>

#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::imap {

namespace {

// Exact, case-sensitive match against the CAPABILITY list.
bool has_cap(const std::vector<std::string>& caps, std::string_view name) {
  return std::find(caps.begin(), caps.end(), name) != caps.end();
}

}  // namespace

MailResult<void> store_flags_on(ImapClient& client, const FolderRecord& folder,
                                const std::vector<std::uint32_t>& uids, const MessageFlags& flags) {
  auto sel = select_mailbox(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  // A stored UIDVALIDITY of 0 skips the comparison. Any other value must equal the one the SELECT
  // reported, and a server reporting none counts as a change.
  if (folder.uid_validity != 0 && (!sel->uid_validity || *sel->uid_validity != folder.uid_validity))
    return std::unexpected(MailError::Protocol("Mailbox identity changed before flag write"));
  // An empty UID list succeeds after the select and the identity check, with nothing sent.
  if (uids.empty()) return {};
  const std::string set = uid_set_text(uids);

  // The messages must still exist; an expunged message is reported, not silently "stored".
  auto present = client.uid_search("UID " + set);
  if (!present) return std::unexpected(map_imap_error(present.error()));
  std::unordered_set<std::uint32_t> wanted(uids.begin(), uids.end());
  // The store goes ahead when at least one requested UID is still present. Only a set where every
  // message is gone is reported as NotFound.
  bool any = std::any_of(present->begin(), present->end(), [&](std::uint32_t u) { return wanted.contains(u); });
  if (!any) return std::unexpected(MailError::NotFound("Message no longer exists"));

  // Only the three system flags this client manages are added or removed; \Answered, \Draft and
  // keywords set by other clients stay as they are.
  std::string add = flags_to_imap(flags);
  // The complement of the wanted flags, with draft excluded. For seen=true, flagged=false,
  // deleted=false, add is \Seen and remove is \Flagged \Deleted, so the two STOREs leave exactly
  // that state for these three flags.
  std::string remove = flags_to_imap(MessageFlags{!flags.seen, !flags.flagged, !flags.deleted, false});
  if (!add.empty())
    if (auto r = client.run("UID STORE " + set + " +FLAGS.SILENT (" + add + ")"); !r)
      return std::unexpected(map_imap_error(r.error()));
  if (!remove.empty())
    if (auto r = client.run("UID STORE " + set + " -FLAGS.SILENT (" + remove + ")"); !r)
      return std::unexpected(map_imap_error(r.error()));
  return {};
}

MailResult<void> check_uid_expunge_supported(ImapClient& client) {
  auto caps = client.capability();
  if (!caps) return std::unexpected(map_imap_error(caps.error()));
  // Without UIDPLUS there is no UID EXPUNGE, and a plain EXPUNGE would remove every \Deleted
  // message in the mailbox.
  if (!has_cap(*caps, "UIDPLUS")) return std::unexpected(MailError::Protocol("Server cannot safely expunge selected messages"));
  return {};
}

MailResult<void> uid_expunge_on(ImapClient& client, const FolderRecord& folder, const std::vector<std::uint32_t>& uids) {
  auto sel = select_mailbox(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  // Unlike store_flags_on, no UIDVALIDITY is compared before expunging.
  if (uids.empty()) return {};
  // Only the given UIDs leave the mailbox, whatever else carries \Deleted.
  if (auto r = client.run("UID EXPUNGE " + uid_set_text(uids)); !r) return std::unexpected(map_imap_error(r.error()));
  return {};
}

MailResult<void> check_move_request(const FolderRecord& source, const FolderRecord& destination,
                                    const std::vector<std::uint32_t>& uids) {
  auto invalid = [] { return std::unexpected(MailError::InvalidArgument("Invalid message move")); };
  // Rejects an empty list, UID 0 (never a valid UID), a move across accounts, a move onto the
  // source itself, and destination names holding C0 controls, DEL or UTF-8 encoded C1 controls.
  if (uids.empty()) return invalid();
  if (std::find(uids.begin(), uids.end(), 0u) != uids.end()) return invalid();
  if (source.account_id != destination.account_id) return invalid();
  if (source.path == destination.path) return invalid();
  const std::string& d = destination.path;
  for (std::size_t i = 0; i < d.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c <= 0x1F || c == 0x7F) return invalid();
    // U+0080..U+009F in UTF-8: C2 80..C2 9F
    if (c == 0xC2 && i + 1 < d.size()) {
      unsigned char n = static_cast<unsigned char>(d[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return invalid();
    }
  }
  return {};
}

MailResult<void> move_messages_on(ImapClient& client, const FolderRecord& source, const FolderRecord& destination,
                                  const std::vector<std::uint32_t>& uids) {
  if (auto r = check_move_request(source, destination, uids); !r) return r;
  auto caps = client.capability();
  if (!caps) return std::unexpected(map_imap_error(caps.error()));
  // MOVE is preferred. The COPY path needs UIDPLUS for its final UID EXPUNGE.
  bool use_move = has_cap(*caps, "MOVE");
  if (!use_move && !has_cap(*caps, "UIDPLUS"))
    return std::unexpected(MailError::Protocol("Server cannot safely move selected messages"));
  auto sel = select_mailbox(client, source.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  // Unlike the flag write, a move requires a stored UIDVALIDITY: 0 is refused rather than skipped.
  if (source.uid_validity == 0 || !sel->uid_validity || *sel->uid_validity != source.uid_validity)
    return std::unexpected(MailError::Protocol("Mailbox identity changed before move"));
  const std::string set = uid_set_text(uids);
  if (use_move) {
    auto cmd = uid_move_command(set, destination.path);
    if (!cmd) return std::unexpected(map_imap_error(cmd.error()));
    if (auto r = client.run(*cmd); !r) return std::unexpected(map_imap_error(r.error()));
    return {};
  }
  auto dest = quote_imap_string(destination.path);
  if (!dest) return std::unexpected(map_imap_error(dest.error()));
  // Order matters: the copy must succeed before the originals are marked \Deleted, and only the
  // moved UIDs are then expunged.
  if (auto r = client.run("UID COPY " + set + " " + *dest); !r) return std::unexpected(map_imap_error(r.error()));
  if (auto r = client.run("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)"); !r)
    return std::unexpected(map_imap_error(r.error()));
  if (auto r = client.run("UID EXPUNGE " + set); !r) return std::unexpected(map_imap_error(r.error()));
  return {};
}

MailResult<void> append_on(ImapClient& client, const FolderRecord& folder, std::string_view raw) {
  // The appended message is stored already marked \Seen.
  if (auto r = client.append(folder.path, "\\Seen", raw); !r) return std::unexpected(map_imap_error(r.error()));
  return {};
}

}  // namespace vyr::imap
