// A connection cut in the middle of a catch-up download loses nothing and duplicates nothing:
// the pass fails, the store holds exactly the batches committed before the cut, and the next pass
// completes the folder. The cut is made by a relay between the client and Dovecot.
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/sync/sync_events.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/support/cut_relay.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/support/scratch_store.hpp"

namespace vyr::sync {
namespace {

using store::Row;
using vyr::testing::CutRelay;
using vyr::testing::dovecot;
using vyr::testing::password_of;

// Accepts every sync event and drops it, always reporting success, so a pass can run with no
// listener attached.
class NullSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// About 6 KB; every fifth message carries a small attachment, every third a CJK subject.
std::string message(int n) {
  // Every third message (n = 3, 6, 9, …) gets a subject with non-ASCII UTF-8 written straight into
  // the header. The rest get a plain "Report n" subject.
  std::string subject = n % 3 == 0 ? "会议纪要 " + std::to_string(n) : "Report " + std::to_string(n);
  std::string text;
  // Lines are added until the text reaches at least 6000 bytes, so every stored message is larger
  // than that. This is why the final check expects no row with size < 6000.
  for (int i = 0; text.size() < 6000; ++i) text += "line " + std::to_string(i) + " of message " + std::to_string(n) + "\r\n";
  std::string head = "From: Sender <s@example.test>\r\nTo: r@example.test\r\nSubject: " + subject +
                     "\r\nMessage-ID: <m" + std::to_string(n) + "@example.test>\r\nMIME-Version: 1.0\r\n";
  // Messages whose number is not a multiple of five are single-part text. Multiples of five take
  // the multipart branch with one base64 attachment, which gives 58 attachments among messages
  // 1..290.
  if (n % 5 != 0) return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  return head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + text +
         "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r" +
         std::to_string(n) + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
}

// The account "acc" reaches Dovecot through the relay port, but the injector logs in on Dovecot's
// own IMAPS port. Appends therefore never pass through the relay and are never cut.
struct Fixture {
  vyr::testing::ScratchStore scratch;
  std::shared_ptr<AppState> state;
  SyncHooks hooks;
  imap::ImapPool injector;
  std::string user;

  Fixture(const std::string& u, std::uint16_t port) : scratch("vyr-relay", u), state(scratch.state), user(u) {
    state->imap_backend = std::make_shared<imap::ImapPool>();
    state->account_sync_locks = std::make_shared<AccountSyncLocks>();
    // The store guard is held only for the account upsert and is released when the constructor
    // ends.
    auto [guard, marked] = state->store.lock();
    EXPECT_TRUE(store::upsert_account(*guard, config("acc", port)).has_value());
    // The credential hook ignores the id it is given and returns this user's password on every
    // pass.
    hooks.read_credential = [u](std::string) -> asio::awaitable<MailResult<std::string>> { co_return password_of(u); };
    EXPECT_TRUE(injector.login_password(config("inject", dovecot().full.imaps), u, password_of(u)).has_value());
  }
  // Drops the fixture's reference to the state in the destructor body, before the injector, hooks
  // and scratch store members are destroyed.
  ~Fixture() { state.reset(); }
  AccountConfig config(const std::string& id, std::uint16_t port) {
    return vyr::testing::imaps_account(id, user, port, "Relay");
  }
  // ASSERT_TRUE in a void helper returns only from append(). The test records the failure and
  // carries on.
  void append(int n) {
    ASSERT_TRUE(injector.append_blocking("inject", vyr::testing::inject_folder("INBOX"), message(n)).has_value());
  }
  // Blocks the calling thread on the shared runtime until the whole pass for "acc" has finished.
  // Each pass gets a fresh sink.
  std::expected<AccountSyncResult, AppError> sync() {
    NullSink sink;
    return Runtime::shared().block_on(sync_and_notify(sink, *state, "acc", hooks));
  }
  std::int64_t count(const std::string& sql) {
    auto [guard, marked] = state->store.lock();
    // Reads the first column of the first row as a 64-bit integer. On a query error it records a
    // failure and yields -1, so later equality checks fail too.
    auto r = store::query_one<std::int64_t>(*guard, sql, {}, [](const Row& row) { return row.i64(0); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : -1;
  }
  std::vector<std::uint32_t> stored_uids() {
    auto [guard, marked] = state->store.lock();
    auto r = store::query_all<std::uint32_t>(*guard, "SELECT uid FROM messages WHERE folder_id='acc:INBOX' ORDER BY uid",
                                             {}, [](const Row& row) { return row.u32(0); });
    // An error yields an empty list, which the ASSERT_FALSE(uids.empty()) check treats the same as
    // no stored rows.
    return r ? *r : std::vector<std::uint32_t>{};
  }
};

TEST(RelayCut, CutMidCatchUpLosesNothingAndDuplicatesNothing) {
  const auto& servers = dovecot();
  constexpr int kFirst = 30, kMore = 260;  // the catch-up is three batches of about 600 KB each
  struct Case {
    const char* user;
    std::uint64_t cut_after;  // server bytes after arming
  } cases[] = {{"user21", 40'000}, {"user22", 700'000}, {"user23", 1'400'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // A fresh relay per case keeps its cut count at zero and binds a new port for that case's
    // fixture.
    CutRelay relay(servers.full.imaps);
    Fixture f(c.user, relay.port());
    for (int n = 1; n <= kFirst; ++n) f.append(n);
    // The relay is not armed yet, so this pass downloads the first 30 messages uncut and sets the
    // baseline for last_seen_uid.
    auto first = f.sync();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM messages"), kFirst);
    for (int n = kFirst + 1; n <= kFirst + kMore; ++n) f.append(n);

    // Counting of server bytes starts only here, so the 30 messages already synced do not count
    // toward the cut point.
    relay.cut_after(c.cut_after);
    auto cut = f.sync();
    ASSERT_FALSE(cut.has_value()) << "the pass did not notice the cut";
    // The relay counts its cut on its own thread, possibly just after the client saw the close.
    for (int i = 0; i < 100 && relay.cuts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relay.cuts(), 1u);
    // Exactly the UIDs up to last_seen_uid are stored: whole batches, nothing of the cut one.
    const auto last_seen = f.count("SELECT last_seen_uid FROM folders WHERE id='acc:INBOX'");
    auto uids = f.stored_uids();
    ASSERT_FALSE(uids.empty());
    // The list is sorted by UID, so back() is the highest stored UID. It must equal the folder's
    // recorded high-water mark.
    EXPECT_EQ(static_cast<std::int64_t>(uids.back()), last_seen);
    EXPECT_EQ(static_cast<std::int64_t>(uids.size()), last_seen);  // UIDs 1..last_seen, no gap
    // At least one batch was lost to the cut, or the case did not test a cut in mid catch-up.
    EXPECT_LT(last_seen, kFirst + kMore);
    // One index row per stored message shows that no part of the cut batch reached the full-text
    // index.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM fts_index"), last_seen);

    auto resumed = f.sync();
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    // The resumed pass reports only what was left: for example, if 230 were stored at the cut, it
    // reports 290 − 230 = 60.
    EXPECT_EQ(resumed->messages, static_cast<std::uint32_t>(kFirst + kMore - last_seen));
    uids = f.stored_uids();
    std::set<std::uint32_t> distinct(uids.begin(), uids.end());
    EXPECT_EQ(uids.size(), static_cast<std::size_t>(kFirst + kMore));
    // Putting the UIDs into a set removes duplicates, so equal sizes mean no UID was stored twice.
    EXPECT_EQ(distinct.size(), uids.size());
    // Every injected message has a distinct Message-ID, so 290 distinct values means each message
    // is present exactly once.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT message_id) FROM messages"), kFirst + kMore);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM fts_index"), kFirst + kMore);
    // (30 + 260) / 5 = 58 attachments, one per multipart message.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM attachments"), (kFirst + kMore) / 5);
    // No stored message is truncated or left without its raw bytes after the resume.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE size < 6000 OR raw IS NULL"), 0);
    EXPECT_EQ(f.count("SELECT total_count FROM folders WHERE id='acc:INBOX'"), kFirst + kMore);
    EXPECT_EQ(f.count("SELECT last_seen_uid FROM folders WHERE id='acc:INBOX'"), kFirst + kMore);
  }
}

}  // namespace
}  // namespace vyr::sync
