// The account sync pass against a local Dovecot, side by side with the peer pipeline that makes
// mail searchable (mbsync into a maildir, then notmuch new), in the same run:
//  1. an INBOX of N generated messages (2 KB to 2 MB, 5 % with attachments, 5 % CJK subjects);
//     both clients first hold the oldest N - M of them;
//  2. catch-up of the M newest: seconds, messages/s, MB/s and peak RSS of each side (each in a
//     process of its own under /usr/bin/time), and the latency of a mail_list query
//     (list_folder_envelopes, 100 rows) run every 50 ms meanwhile;
//  3. a pass with nothing new over the stored messages (median of three).
// Usage: sync_catchup_bench [total=50000] [new=5000]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/sync_lock.hpp"
#include "bench/common/bench_support.hpp"
#include "app/sync/sync_pass.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "tests/support/dovecot_mail.hpp"
#include "tests/support/dovecot_server.hpp"

using namespace vyr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Text material: words, and a block of base64 for attachments.
struct Material {
  std::string words;
  std::string base64;
  Material() {
    std::mt19937 rng(7);
    static const char* vocab[] = {"meeting", "report", "quarterly", "budget", "the", "a", "of", "schedule", "review",
                                  "project", "deadline", "customer", "invoice", "shipment", "résumé", "naïve",
                                  "café", "update", "please", "thanks", "regards", "attached", "draft", "final"};
    std::uniform_int_distribution<int> w(0, 23);
    std::size_t col = 0;
    while (words.size() < (4u << 20)) {
      std::string word = vocab[w(rng)];
      if (col + word.size() > 72) {
        words += "\r\n";
        col = 0;
      }
      words += word;
      words += ' ';
      col += word.size() + 1;
    }
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uniform_int_distribution<int> c(0, 63);
    for (std::size_t i = 0; i < (4u << 20); ++i) base64 += (i % 77 == 76) ? '\n' : b64[c(rng)];
  }
  std::string_view slice(const std::string& from, std::mt19937& rng, std::size_t n) const {
    n = std::min(n, from.size() / 2);
    std::uniform_int_distribution<std::size_t> at(0, from.size() - n - 1);
    std::size_t start = at(rng);
    while (start > 0 && from[start - 1] != '\n') --start;
    return std::string_view(from).substr(start, n);
  }
};

std::size_t pick_size(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  double r = u(rng);
  // 85 % 2-16 KB, 14 % 16-256 KB, 1 % 256 KB-2 MB (mean about 38 KB).
  if (r < 0.85) return 2048 + static_cast<std::size_t>(u(rng) * 14 * 1024);
  if (r < 0.99) return 16384 + static_cast<std::size_t>(u(rng) * 240 * 1024);
  return 262144 + static_cast<std::size_t>(u(rng) * 1792 * 1024);
}

std::string make_message(const Material& mat, std::mt19937& rng, std::size_t i) {
  std::size_t size = pick_size(rng);
  bool cjk = i % 20 == 7, attachment = i % 20 == 3, html = i % 5 == 1;
  std::string subject = cjk ? "季度报告 第" + std::to_string(i) + "期 会议纪要与预算审核" : "Quarterly report " + std::to_string(i);
  std::string m = "From: Sender " + std::to_string(i % 500) + " <sender" + std::to_string(i % 500) +
                  "@example.test>\r\nTo: me@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <sync-bench-" +
                  std::to_string(i) + "@example.test>\r\nDate: Mon, 7 Dec 2026 10:" + std::to_string(10 + i % 50) +
                  ":00 +0000\r\nMIME-Version: 1.0\r\n";
  std::string body_type = html ? "text/html" : "text/plain";
  if (!attachment) {
    m += "Content-Type: " + body_type + "; charset=utf-8\r\n\r\n";
    if (html) m += "<html><body><p>";
    m += mat.slice(mat.words, rng, size);
    if (html) m += "</p></body></html>";
    return m + "\r\n";
  }
  std::size_t text = std::min<std::size_t>(size / 4, 4096);
  m += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  m += mat.slice(mat.words, rng, text);
  m += "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report" +
       std::to_string(i) + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += mat.slice(mat.base64, rng, size - text);
  return m + "\r\n--b--\r\n";
}

// Writes messages [from, to) into the user's maildir (as the mail owner); `fresh` ones go to new/.
std::uint64_t fill(const testing::DovecotServers& s, const std::string& user, std::size_t from, std::size_t to,
                   bool fresh) {
  static const Material mat;
  const std::string home = s.root + "/mail/" + user;
  for (const char* d : {"/Maildir/cur", "/Maildir/new", "/Maildir/tmp"}) fs::create_directories(home + d);
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < to; ++i) {
    std::mt19937 rng(static_cast<std::uint32_t>(i * 2654435761u));
    std::string m = make_message(mat, rng, i);
    bytes += m.size();
    char name[96];
    // Named as Dovecot's own delivery names them (size and virtual size in the name): without the
    // sizes the server rescans the whole maildir in every session, for both clients alike.
    std::snprintf(name, sizeof name, "/%zu.M%zuP1.bench,S=%zu,W=%zu%s", 1700000000 + i, i, m.size(), m.size(),
                  fresh ? "" : ":2,S");
    std::ofstream(home + (fresh ? "/Maildir/new" : "/Maildir/cur") + name, std::ios::binary) << m;
  }
  for (const auto& e : fs::recursive_directory_iterator(home)) (void)chown(e.path().c_str(), 65534, 65534);
  (void)chown(home.c_str(), 65534, 65534);
  return bytes;
}

AccountConfig account(const testing::DovecotServers& s, const std::string& id, const std::string& user) {
  return testing::imaps_account(id, user, s.full.imaps, "Bench");
}

// Dovecot indexes new maildir files on the next SELECT: done before any timing.
void warm_up(const testing::DovecotServers& s, const std::string& user) {
  imap::ImapPool pool;
  if (!pool.login_password(account(s, "w", user), user, testing::password_of(user))) std::abort();
  store::FolderRecord inbox;
  inbox.account_id = "w";
  inbox.path = "INBOX";
  if (!pool.folder_state_blocking("w", inbox)) std::abort();
}

struct ChildRun {
  double seconds = 0;
  double max_rss_mb = 0;
  int status = 0;
};

// The peer's wall time and the peak memory of its own process (not the bench's, see run_measured).
ChildRun run_child(const std::vector<std::string>& argv, const std::string& scratch,
                   const std::vector<std::string>& env = {}) {
  auto m = bench::run_measured(argv, scratch, env);
  ChildRun r;
  r.seconds = m.ms / 1000.0;
  r.max_rss_mb = static_cast<double>(m.peak_kib) / 1024.0;
  r.status = m.status;
  return r;
}

struct Peer {
  std::string work;
  std::vector<std::string> env;
  Peer(const testing::DovecotServers& s, const std::string& user) {
    work = s.root + "/peer";
    fs::remove_all(work);
    fs::create_directories(work + "/mail");
    std::ofstream(work + "/pass") << testing::password_of(user);
    std::ofstream conf(work + "/mbsyncrc");
    conf << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << s.full.imaps << "\nUser " << user
         << "\nPassCmd \"cat " << work << "/pass\"\nSSLType IMAPS\nCertificateFile " << s.ca_file << "\n\n"
         << "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << work << "/mail/\nInbox " << work
         << "/mail/INBOX\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\n"
         << "SyncState *\n";
    std::ofstream nm(work + "/notmuch-config");
    nm << "[database]\npath=" << work << "/mail\n[user]\nname=Bench\nprimary_email=me@example.test\n"
       << "[new]\ntags=unread;inbox;\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=true\n";
    env = {"NOTMUCH_CONFIG=" + work + "/notmuch-config"};
  }
  ChildRun mbsync() { return run_child({"mbsync", "-q", "-c", work + "/mbsyncrc", "bench"}, work); }
  ChildRun notmuch_new() { return run_child({"notmuch", "new", "--quiet"}, work, env); }
  // Messages mbsync holds in its maildir (printed beside ours, so both sides are seen to do the same work).
  std::size_t messages() const {
    std::size_t n = 0;
    for (const char* sub : {"/mail/INBOX/cur", "/mail/INBOX/new"})
      if (fs::exists(work + sub))
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(work + sub)) ++n;
    return n;
  }
};

// The catch-up as a process of its own (started by main under /usr/bin/time, as the peers are):
// opens the store, runs one sync pass while a mail_list query runs every 50 ms, and writes
// "messages seconds queries p50 p99 max" to `report`.
int catch_up_child(const std::string& db, const std::string& user, const std::string& report) {
  auto conn = store::open_store(db);
  if (!conn) return 2;
  AppState state(std::move(*conn));
  state.imap_backend = std::make_shared<imap::ImapPool>();
  state.account_sync_locks = std::make_shared<AccountSyncLocks>();
  sync::SyncHooks hooks;
  hooks.read_credential = [user](std::string) -> asio::awaitable<MailResult<std::string>> {
    co_return testing::password_of(user);
  };
  std::atomic<bool> stop{false};
  std::vector<double> list_ms;
  std::thread lister([&] {
    while (!stop) {
      auto q = Clock::now();
      {
        auto [guard, marked] = state.store.lock();
        auto r = store::list_folder_envelopes(*guard, "acc:INBOX", 100, 0);
        if (!r || r->size() != 100) std::abort();
      }
      list_ms.push_back(seconds_since(q) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto t0 = Clock::now();
  auto r = Runtime::shared().block_on(sync::run_account_sync_pass(state, "acc", {}, hooks));
  const double seconds = seconds_since(t0);
  stop = true;
  lister.join();
  if (!r) {
    std::fprintf(stderr, "pass failed: %s\n", r.error().to_string().c_str());
    return 3;
  }
  std::ofstream(report) << r->messages << ' ' << seconds << ' ' << list_ms.size() << ' ' << percentile(list_ms, 0.5)
                        << ' ' << percentile(list_ms, 0.99) << ' ' << percentile(list_ms, 1.0) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--catch-up") return catch_up_child(argv[2], argv[3], argv[4]);
  const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const std::size_t fresh = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
  const std::size_t old = total - fresh;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto& s = testing::dovecot();
  const std::string user = "user01";
  std::printf("load average at start: %s (%u processors)\n", load_average().c_str(), std::thread::hardware_concurrency());

  auto t0 = Clock::now();
  std::uint64_t old_bytes = fill(s, user, 0, old, false);
  warm_up(s, user);
  std::printf("setup: %zu messages (%.0f MB) in the maildir in %.1f s\n", old, old_bytes / 1e6, seconds_since(t0));

  // Our store holds the older messages: a pass from UID 1 (the first pass only takes 50).
  fs::path dir = s.root + "/ours";
  fs::create_directories(dir);
  auto open_state = [&] {
    auto conn = store::open_store((dir / "store.db").string());
    if (!conn) std::abort();
    auto opened = std::make_unique<AppState>(std::move(*conn));
    opened->imap_backend = std::make_shared<imap::ImapPool>();
    opened->account_sync_locks = std::make_shared<AccountSyncLocks>();
    return opened;
  };
  auto state = open_state();
  {
    auto [guard, marked] = state->store.lock();
    if (!store::upsert_account(*guard, account(s, "acc", user))) std::abort();
  }
  sync::SyncHooks hooks;
  hooks.read_credential = [user](std::string) -> asio::awaitable<MailResult<std::string>> {
    co_return testing::password_of(user);
  };
  auto pass = [&]() {
    auto r = Runtime::shared().block_on(sync::run_account_sync_pass(*state, "acc", {}, hooks));
    if (!r) {
      std::fprintf(stderr, "pass failed: %s\n", r.error().to_string().c_str());
      std::abort();
    }
    return *r;
  };
  pass();
  {
    auto [guard, marked] = state->store.lock();
    (void)store::execute(*guard, "UPDATE folders SET last_seen_uid=1 WHERE id='acc:INBOX'");
  }
  t0 = Clock::now();
  auto bulk = pass();
  double bulk_s = seconds_since(t0);
  std::printf("ours: initial download of %u messages in %.1f s (%.0f msg/s)\n", bulk.messages, bulk_s,
              bulk.messages / bulk_s);

  Peer peer(s, user);
  auto pm = peer.mbsync();
  auto pn = peer.notmuch_new();
  std::printf("peer: initial mbsync %.1f s + notmuch new %.1f s\n", pm.seconds, pn.seconds);

  // --- catch-up ---
  t0 = Clock::now();
  std::uint64_t fresh_bytes = fill(s, user, old, total, true);
  warm_up(s, user);
  std::printf("setup: %zu new messages (%.0f MB) delivered in %.1f s\n", fresh, fresh_bytes / 1e6, seconds_since(t0));
  std::printf("load average before the catch-up: %s\n", load_average().c_str());
  // Ours runs in a process of its own under /usr/bin/time, as the peers do: its peak memory is the
  // catch-up's alone. The bench's own store connection is closed meanwhile.
  state.reset();
  const std::string report = dir.string() + "/catch-up.txt";
  auto ours_run = run_child({fs::read_symlink("/proc/self/exe").string(), "--catch-up", (dir / "store.db").string(),
                             user, report},
                            dir.string());
  if (ours_run.status != 0) {
    std::fprintf(stderr, "catch-up process failed (status %d)\n", ours_run.status);
    return 1;
  }
  struct {
    unsigned messages = 0;
    double seconds = 0;
    std::size_t queries = 0;
    double p50 = 0, p99 = 0, max = 0;
  } caught;
  std::ifstream(report) >> caught.messages >> caught.seconds >> caught.queries >> caught.p50 >> caught.p99 >> caught.max;
  const double ours_s = caught.seconds;
  state = open_state();

  auto cm = peer.mbsync();
  auto cn = peer.notmuch_new();
  double peer_s = cm.seconds + cn.seconds;
  std::printf("load average after the catch-up: %s\n", load_average().c_str());
  std::printf("catch-up of %u messages (%.0f MB):\n", caught.messages, fresh_bytes / 1e6);
  std::printf("  ours            %6.2f s  %6.0f msg/s  %5.1f MB/s  (pass %.2f s; process %.2f s, max RSS %.0f MB)\n",
              ours_s, fresh / ours_s, fresh_bytes / 1e6 / ours_s, ours_s, ours_run.seconds, ours_run.max_rss_mb);
  std::printf("  mbsync+notmuch  %6.2f s  %6.0f msg/s  %5.1f MB/s  (mbsync %.2f s, max RSS %.0f MB; notmuch new %.2f s, "
              "max RSS %.0f MB)\n",
              peer_s, fresh / peer_s, fresh_bytes / 1e6 / peer_s, cm.seconds, cm.max_rss_mb, cn.seconds, cn.max_rss_mb);
  std::printf("  messages held after the catch-up: peer maildir %zu\n", peer.messages());
  std::printf("  ratio peer/ours %.2f (peak RSS of each process on its own, under /usr/bin/time)\n", peer_s / ours_s);
  std::printf("  mail_list during the catch-up: %zu queries, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", caught.queries,
              caught.p50, caught.p99, caught.max);

  // --- nothing new ---
  std::vector<double> idle_ours, idle_peer;
  for (int i = 0; i < 3; ++i) {
    t0 = Clock::now();
    auto r = pass();
    idle_ours.push_back(seconds_since(t0));
    if (r.messages != 0) std::fprintf(stderr, "nothing-new pass stored %u\n", r.messages);
    idle_peer.push_back(peer.mbsync().seconds + peer.notmuch_new().seconds);
  }
  std::int64_t stored = 0;
  {
    auto [guard, marked] = state->store.lock();
    stored = *store::query_one<std::int64_t>(*guard, "SELECT COUNT(*) FROM messages", {},
                                             [](const store::Row& r) { return r.i64(0); });
  }
  std::printf("pass with nothing new over %lld stored messages: ours %.2f s (median of 3); mbsync+notmuch %.2f s\n",
              static_cast<long long>(stored), percentile(idle_ours, 0.5), percentile(idle_peer, 0.5));
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
