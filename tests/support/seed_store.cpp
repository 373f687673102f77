// Test tool: creates (or migrates) a store and fills it with one account, its inbox and N messages.
//   vyr-seed-store <store path> <message count>
#include <cstdio>
#include <string>

#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"

using namespace vyr;

// Exit codes: 2 when the argument count is wrong, 1 when any store step fails, and 0 only after
// the commit succeeds.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vyr-seed-store <store path> <message count>\n", stderr);
    return 2;
  }
  // std::stol throws on a count that is not a number, which ends the tool; a count of zero or less
  // skips the message loop, so the store gets both accounts and an empty inbox.
  const long count = std::stol(argv[2]);
  auto conn = store::open_store(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().to_string().c_str());
    return 1;
  }
  AccountConfig acc;
  acc.id = "acc1";
  acc.display_name = "Seed";
  acc.email = "seed@example.com";
  acc.imap_host = "127.0.0.1";
  acc.smtp_host = "127.0.0.1";
  // One immediate transaction wraps both accounts, the folder, every message and the recount, and
  // it is committed once at the end; a failed begin exits with 1 and prints nothing.
  auto tx = store::Transaction::begin(*conn, store::Transaction::Mode::Immediate);
  if (!tx) return 1;
  if (auto r = store::upsert_account(*conn, acc); !r) {
    std::fprintf(stderr, "account: %s\n", r.error().to_string().c_str());
    return 1;
  }
  // A well-formed Gmail app-password account: listed by the consent status command.
  AccountConfig gm;
  gm.id = "gm1";
  gm.display_name = "Gmail";
  gm.email = "seed@gmail.com";
  gm.imap_host = "imap.gmail.com";
  gm.imap_port = 993;
  gm.smtp_host = "smtp.gmail.com";
  gm.smtp_port = 465;
  gm.auth_method = AuthMethod::GmailAppPassword;
  if (auto r = store::upsert_account(*conn, gm); !r) {
    std::fprintf(stderr, "account: %s\n", r.error().to_string().c_str());
    return 1;
  }
  // Only acc1 gets a folder, and its id "acc1:INBOX" must match each message's folder_id and the
  // recount below.
  if (auto r = store::upsert_folder(*conn, "acc1:INBOX", "acc1", "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true);
      !r) {
    std::fprintf(stderr, "folder: %s\n", r.error().to_string().c_str());
    return 1;
  }
  for (long i = 1; i <= count; ++i) {
    store::NewMessage m;
    // Ids, uids and Message-IDs are unique per i, but senders repeat every 97 messages, so i=3 and
    // i=100 both come from Sender 3.
    m.id = "acc1:INBOX:" + std::to_string(i);
    m.account_id = "acc1";
    m.folder_id = "acc1:INBOX";
    m.uid = static_cast<std::uint32_t>(i);
    m.message_id = "<seed-" + std::to_string(i) + "@example.com>";
    m.subject = "Seeded message " + std::to_string(i);
    m.from_name = "Sender " + std::to_string(i % 97);
    m.from_addr = "sender" + std::to_string(i % 97) + "@example.com";
    char date[40];
    // The month, day, hour and minute all come from i, so dates wrap and repeat. For i=1500 the
    // day is 1+1500/1440=2, the hour is (1500/60)%24=1 and the minute is 0, giving
    // 2026-01-02T01:00:00Z.
    std::snprintf(date, sizeof date, "2026-%02ld-%02ldT%02ld:%02ld:00Z", 1 + (i / 40000) % 12, 1 + (i / 1440) % 28,
                  (i / 60) % 24, i % 60);
    m.date = date;
    // Every third message (i=3, 6, …) is marked seen.
    m.seen = i % 3 == 0;
    m.size = 2048;
    m.preview = "Preview of seeded message " + std::to_string(i);
    if (auto r = store::insert_message(*conn, m); !r) {
      std::fprintf(stderr, "message: %s\n", r.error().to_string().c_str());
      return 1;
    }
  }
  // The recount runs after all inserts so the folder's counters include the seeded messages; a
  // failure here exits with 1 and prints nothing.
  if (auto r = store::recount_folder(*conn, "acc1:INBOX"); !r) return 1;
  if (auto r = store::commit_tx(*tx); !r) {
    std::fprintf(stderr, "commit: %s\n", r.error().to_string().c_str());
    return 1;
  }
  return 0;
}
