// Push latency: from an APPEND by another client to "mail://new" for that message, through the
// background supervisor's IDLE loop, with 1,000 and 50,000 messages already in the INBOX.
//
//   build/bench/sync/push_latency [rounds] [only this size]
//
// The mailboxes are written straight into Dovecot's maildir (about 1 KB a message, unique
// Message-IDs, CJK subjects mixed in) and indexed before timing starts. Dovecot runs as the only
// writer of its maildir (maildir_very_dirty_syncs), as a server is set up in production: with the
// default, every session rescans a 50,000-file cur/ after each delivery, about a second per
// command on this machine. VYR_DOVECOT_SOLE_WRITER=0 measures the default.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/background_sync.hpp"
#include "app/sync/new_mail.hpp"
#include "app/sync/production_hooks.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"
#include "tests/app/sync/unseen_appender.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vyr;
using SteadyClock = std::chrono::steady_clock;

// Collects the supervisor's events, which arrive from the runtime's threads while the main thread
// polls them; the one mutex guards both the stored payloads and the idle count.
class Sink final : public sync::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lk(mutex_);
    if (std::getenv("VYR_BENCH_TRACE") && event != "mail://sync-progress")
      std::fprintf(stderr, "%.0f %s %s\n",
                   std::chrono::duration<double, std::milli>(SteadyClock::now().time_since_epoch()).count(),
                   std::string(event).c_str(), payload.c_str());
    if (event == "mail://new") news_.push_back(std::move(payload));
    if (event == "sync://state" && payload.find("\"idle\"") != std::string::npos) ++idles_;
    return {};
  }
  // Payloads are never cleared, so this searches every new-mail event so far; that is why each
  // round looks for its own uid.
  bool seen(const std::string& needle) {
    std::lock_guard lk(mutex_);
    return std::any_of(news_.begin(), news_.end(), [&](const std::string& p) { return p.find(needle) != std::string::npos; });
  }
  int idles() {
    std::lock_guard lk(mutex_);
    return idles_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> news_;
  int idles_ = 0;
};

// Discards desktop notifications, so only the sink sees new mail.
class NoDesktop final : public Notifier {
 public:
  void show(const std::string&, const std::string&) override {}
};

// Subjects cycle every 5 messages, and only the second one uses the number: for i = 6 it is "季度报告
// 第 6 号". There are 97 distinct senders (i % 97), the Message-ID is unique per i, and the body has
// 12 lines.
std::string make_message(std::size_t i) {
  static const char* kSubjects[] = {"Quarterly report", "季度报告 第 %zu 号", "Meeting notes", "会議のお知らせ", "Invoice"};
  char subject[128];
  std::snprintf(subject, sizeof subject, kSubjects[i % 5], i);
  std::string m = "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                  "@example.test>\r\nTo: user@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <bench-" +
                  std::to_string(i) + "@example.test>\r\nDate: Mon, 1 Dec 2025 10:00:00 +0000\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int l = 0; l < 12; ++l) m += "Line of body text for message " + std::to_string(i) + " number " + std::to_string(l) + ".\r\n";
  return m;
}

// The messages go straight into cur/ as files already flagged seen. The ownership change comes
// after writing, and home needs its own chown because the recursive iterator does not yield the
// directory it starts from.
void fill_mailbox(const testing::DovecotServers& s, const std::string& user, std::size_t count) {
  const std::string home = s.root + "/mail/" + user;
  const std::string cur = home + "/Maildir/cur";
  std::filesystem::create_directories(cur);
  std::filesystem::create_directories(home + "/Maildir/new");
  std::filesystem::create_directories(home + "/Maildir/tmp");
  for (std::size_t i = 0; i < count; ++i) {
    char name[64];
    // The timestamp and the M part both grow with i, so names never collide: i = 3 gives
    // "/1700000003.M3P1.bench:2,S".
    std::snprintf(name, sizeof name, "/%zu.M%zuP1.bench:2,S", 1700000000 + i, i);
    std::ofstream(cur + name, std::ios::binary) << make_message(i);
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) ::chown(e.path().c_str(), 65534, 65534);
  ::chown(home.c_str(), 65534, 65534);
}

AccountConfig account(const std::string& id, const std::string& user, std::uint16_t port) {
  return testing::imaps_account(id, user, port, "");
}

// Latencies from one mailbox size, one entry per round.
struct Result {
  std::size_t messages;
  std::vector<double> ms;        // from sending the APPEND
  std::vector<double> after_ok;  // from the server's OK to the APPEND (the message is committed)
};

Result measure(const testing::DovecotServers& s, const std::string& user, std::size_t count, int rounds) {
  fill_mailbox(s, user, count);
  imap::ImapPool warm;
  const AccountConfig inject = account("inject", user, s.full.imaps);
  if (!warm.login_password(inject, user, testing::password_of(user))) std::abort();
  const store::FolderRecord inbox = testing::inject_folder("INBOX");
  if (!warm.folder_state_blocking("inject", inbox)) std::abort();  // Dovecot indexes the maildir here
  sync::testing::UnseenAppender injector(inject, user, testing::password_of(user));

  // The pid and user in the name keep concurrent runs and the two sizes apart; any leftover
  // directory is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("vyr-push-bench-" + std::to_string(::getpid()) + user);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto conn = store::open_store((dir / "store.db").string());
  if (!conn) std::abort();
  auto state = std::make_shared<AppState>(std::move(*conn));
  state->imap_backend = std::make_shared<imap::ImapPool>();
  state->account_sync_locks = std::make_shared<AccountSyncLocks>();
  {
    auto [g, m] = state->store.lock();
    if (!store::upsert_account(*g, account("acc", user, s.full.imaps))) std::abort();
  }
  auto sink = std::make_shared<Sink>();
  static NoDesktop desktop;
  auto ctx = std::make_shared<sync::BackgroundContext>();
  ctx->state = state;
  ctx->events = sink;
  // New-mail notices go to the sink and the discarding desktop; the third output is left null.
  ctx->notifier = sync::make_new_mail_notifier(sync::NewMailOutputs{sink.get(), &desktop, nullptr}, *state);
  ctx->hooks = sync::production_sync_hooks(*state);
  const std::string password = testing::password_of(user);
  // Replaces the production credential hook with the test password, captured by value so the
  // coroutine never refers to a local.
  ctx->hooks.read_credential = [password](std::string) -> asio::awaitable<MailResult<std::string>> { co_return password; };
  std::vector<std::shared_ptr<imap::ImapPool>> pools;
  std::mutex pools_mutex;
  // Each IDLE backend is recorded so teardown can drop the "acc" session from all of them; the
  // mutex is needed because this runs on the runtime while the closer thread walks the list.
  ctx->make_idle_backend = [&] {
    auto pool = std::make_shared<imap::ImapPool>();
    std::lock_guard lk(pools_mutex);
    pools.push_back(pool);
    return pool;
  };
  ctx->route_generation = [] { return std::uint64_t{0}; };

  auto strand = asio::make_strand(Runtime::shared().executor());
  asio::cancellation_signal stop;
  // The bound cancellation slot lets stop.emit end the supervisor loop.
  asio::co_spawn(strand, sync::sync_supervisor_loop(ctx), asio::bind_cancellation_slot(stop.slot(), asio::detached));

  Result r{count, {}, {}};
  // Waits up to 60 s for n idle states, one after the first pass and one more after each round,
  // and carries on silently on timeout.
  auto wait_idle = [&](int n) {
    auto t0 = SteadyClock::now();
    while (sink->idles() < n && SteadyClock::now() - t0 < 60s) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(300ms);  // the IDLE command goes out after the pass
  };
  wait_idle(1);
  for (int i = 0; i < rounds; ++i) {
    // Expects the server to number appended messages right after the prefilled ones: count 1000,
    // round 0 gives uid 1001. The trailing quote keeps "1001" from matching "10010".
    const std::uint32_t uid = static_cast<std::uint32_t>(count + 1 + i);
    const std::string wanted = "acc:acc:INBOX:" + std::to_string(uid) + "\"";
    auto t0 = SteadyClock::now();
    if (std::getenv("VYR_BENCH_TRACE"))
      std::fprintf(stderr, "%.0f append\n", std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count());
    // Offsetting by 1,000,000 + count keeps these Message-IDs apart from the mailbox fill and from
    // the other size.
    if (!injector.append("INBOX", make_message(1'000'000 + count + i))) std::abort();
    // Taken when append returns, that is after the server's OK.
    auto committed = SteadyClock::now();
    while (!sink->seen(wanted) && SteadyClock::now() - t0 < 30s) std::this_thread::sleep_for(1ms);
    // A round that hits the 30 s limit is still recorded, at about 30 s.
    r.ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    r.after_ok.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - committed).count());
    wait_idle(i + 2);
  }
  // The stop signal is emitted on the loop's own strand. The promise holds the main thread until
  // that has happened, and the following wait lasts until the loop has released its context.
  std::promise<void> done;
  asio::post(strand, [&] {
    stop.emit(asio::cancellation_type::terminal);
    done.set_value();
  });
  done.get_future().wait();
  while (ctx.use_count() > 1) std::this_thread::sleep_for(5ms);
  // The aborted loop's IDLE ends when the server next speaks.
  std::atomic<bool> finished{false};
  // Removing the sessions waits on IDLE, which ends only when the server sends something, so it
  // runs on its own thread while the main thread keeps appending.
  std::thread closer([&] {
    std::lock_guard lk(pools_mutex);
    for (auto& pool : pools) pool->remove_session("acc");
    finished = true;
  });
  // Appends one message about every 300 ms (60 × 5 ms) until the closer finishes.
  for (int n = 0; !finished; ++n) {
    (void)injector.append("INBOX", make_message(2'000'000 + count + n));
    for (int i = 0; i < 60 && !finished; ++i) std::this_thread::sleep_for(5ms);
  }
  closer.join();
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 10 rounds, with at least 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  ::setenv("VYR_DOVECOT_SOLE_WRITER", "1", 0);
  // The setenv just above keeps a caller's own VYR_DOVECOT_SOLE_WRITER, so the printed mode
  // reflects it.
  const auto& servers = vyr::testing::dovecot();
  std::printf("Dovecot maildir_very_dirty_syncs: %s\n",
              std::string(std::getenv("VYR_DOVECOT_SOLE_WRITER")) == "1" ? "yes" : "no (default)");
  std::printf("push latency: APPEND by another client -> \"mail://new\" (IDLE), %d rounds each\n", rounds);
  std::printf("%10s %22s %22s %8s\n", "messages", "from APPEND sent", "from APPEND OK", "goal");
  std::printf("%10s %10s %10s %10s %10s %8s\n", "", "median ms", "max ms", "median ms", "max ms", "ms");
  // Each size uses its own user, so the two mailboxes never mix; each goal is compared with the
  // slowest from-APPEND time.
  for (auto [user, count, goal] : {std::tuple{"user31", std::size_t{1000}, 1000.0}, std::tuple{"user32", std::size_t{50000}, 3000.0}}) {
    if (argc > 2 && std::to_string(count) != argv[2]) continue;  // [rounds] [only this size]
    auto r = measure(servers, user, count, rounds);
    std::sort(r.ms.begin(), r.ms.end());
    std::sort(r.after_ok.begin(), r.after_ok.end());
    // The median is the element at size/2, the upper one for even counts. "met" requires the
    // maximum to be below the goal.
    std::printf("%10zu %10.0f %10.0f %10.0f %10.0f %8.0f %s\n", r.messages, r.ms[r.ms.size() / 2], r.ms.back(),
                r.after_ok[r.after_ok.size() / 2], r.after_ok.back(), goal, r.ms.back() < goal ? "met" : "missed");
  }
  // Shuts the shared runtime down after every size has been measured.
  Runtime::shared().shutdown();
  return 0;
}
