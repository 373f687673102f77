#include <algorithm>

#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::imap {

namespace {

bool is_keepalive(std::string_view line) {
  static constexpr std::string_view kNotice = "* OK Still here\r\n";
  if (line.size() != kNotice.size()) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char a = line[i], b = kNotice[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

MailResult<IdleOutcome> idle_on(ImapClient& client, const FolderRecord& folder, std::chrono::milliseconds wait,
                                std::chrono::milliseconds restore_timeout, const std::function<bool()>& interrupted) {
  auto sel = select_mailbox(client, folder.path);
  if (!sel) return std::unexpected(map_imap_error(sel.error()));
  // Mail that arrived after the sync pass looked and before this SELECT raises no notice during the
  // IDLE: the SELECT itself tells of it (a new UIDVALIDITY, or a UIDNEXT past the last UID the pass
  // stored), so the wait ends at once instead of at the next message or time-out.
  // A pass leaves the last stored UID at UIDNEXT - 1 (also for an empty mailbox: 0); a folder
  // without a stored UIDVALIDITY is not compared.
  if (folder.uid_validity != 0) {
    if (sel->uid_validity && *sel->uid_validity != folder.uid_validity) return IdleOutcome::Changed;
    if (sel->uid_next && *sel->uid_next > 0 && *sel->uid_next - 1 > folder.last_seen_uid) return IdleOutcome::Changed;
  }
  auto caps = client.capability();
  if (!caps) return std::unexpected(map_imap_error(caps.error()));
  if (std::find(caps->begin(), caps->end(), "IDLE") == caps->end()) return IdleOutcome::Unsupported;

  auto tag = client.send("IDLE");
  if (!tag) return std::unexpected(map_imap_error(tag.error()));
  // The IDLE lines are read raw, untracked: the next operation selects afresh.
  client.forget_selection();

  bool done_sent = false;
  // Ends the IDLE command once: DONE and its completion; failures here do not change the result.
  auto idle_done = [&]() {
    if (done_sent) return;
    done_sent = true;
    if (client.write_raw("DONE\r\n")) (void)client.complete(*tag);
  };

  // Wait for the continuation. Untagged data before it already tells of a change.
  bool early_change = false;
  for (;;) {
    auto line = client.read_line();
    if (!line) {
      idle_done();
      return std::unexpected(map_imap_error(line.error()));
    }
    if (line->starts_with("+")) break;
    if (line->starts_with("* ")) {
      early_change = true;
      continue;
    }
    // The tagged completion came instead of a continuation: IDLE refused (or completed at once).
    done_sent = true;  // the command has ended; DONE would be a stray line
    auto parsed = parse_response(*line);
    if (parsed) {
      if (auto* t = std::get_if<Tagged>(&*parsed); t && t->tag == *tag) {
        if (t->status == Status::No) return std::unexpected(map_imap_error(ImapError::no(t->text.text, t->text.code)));
        if (t->status == Status::Bad) return std::unexpected(map_imap_error(ImapError::bad(t->text.text, t->text.code)));
      }
    }
    return std::unexpected(map_imap_error(ImapError::of(ImapErrorKind::UnexpectedResponse)));
  }

  if (early_change) {
    idle_done();
    return IdleOutcome::Changed;
  }
  // With an interruption to watch, the wait is read in short slices (a partly read line stays in
  // the client's buffer between them).
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + wait;
  const auto slice = interrupted ? std::min(wait, kIdleInterruptCheck) : wait;
  if (auto r = set_recv_timeout(client.stream().fd(), slice); !r) {
    idle_done();
    return std::unexpected(map_io_error(r.error()));
  }
  MailResult<IdleOutcome> outcome = IdleOutcome::TimedOut;
  for (;;) {
    auto line = client.read_line();
    if (line) {
      if (is_keepalive(*line)) continue;
      outcome = IdleOutcome::Changed;
      break;
    }
    if (line.error().is_io() && line.error().timed_out) {
      if (interrupted && !interrupted() && Clock::now() < end) continue;
      outcome = IdleOutcome::TimedOut;
      break;
    }
    outcome = std::unexpected(map_imap_error(line.error()));
    break;
  }
  // Back to the connection's time-out, so that the DONE exchange and every later read stay bounded.
  (void)set_recv_timeout(client.stream().fd(), restore_timeout);
  idle_done();
  return outcome;
}

}  // namespace vyr::imap
