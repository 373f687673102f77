// Latency of mail commands through Dispatcher::invoke_handler on a 200,000-message store:
//   mail_list      a 100-envelope page at random offsets of the 200,000-message Inbox
//   mail_get_body  a 200 KB HTML message (sanitised and prepared for the reader each time)
//   mail_mark      1,000 messages marked offline (local write + queued change per message)
// Each call runs on the dispatcher's default runtime and is waited for; prints p50 / p99 / max.
//
//   bench_commands [--messages N] [--dir PATH] [--iterations N] [--only list|body|mark] [--notmuch]
//                  [--malloc-default]
//
// The allocator is set up as vyr-mail sets it up (vyr::tune_allocator); --malloc-default keeps
// glibc's adaptive thresholds instead, for comparison.
//
// The store is generated in --dir (default /tmp/vyr-commands-bench) and reused when it already
// holds the requested number of messages. --notmuch writes the same raw messages to a maildir,
// indexes it with `notmuch new` (kept for later runs) and times the peer's nearest operations on
// it, interleaved with ours call by call (each of ours is followed by the peer's, so machine load
// falls on both alike), with the messages or bytes of both printed:
// - a 100-message page at the same random offset: notmuch's engine in this process (libnotmuch,
//   the database opened once), and `notmuch search` as its users run it (a process per call);
// - the big HTML message: `notmuch show --format=json` (its command line only: the MIME work is
//   the command's own);
// - 1,000 messages tagged: `notmuch tag --batch` (command line, a process per call).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dispatch/dispatcher.hpp"
#include "bench/common/bench_support.hpp"
#include "bench/common/dispatch_call.hpp"
#include "bench/common/notmuch_engine.hpp"
#include "bench/content/newsletter.hpp"
#include "app/state.hpp"
#include "app/sync/sync_lock.hpp"
#include "libs/common/allocator.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace fs = std::filesystem;
using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::uint32_t messages = 200000;
  std::string dir = "/tmp/vyr-commands-bench";
  int iterations = 200;
  bool notmuch = false;
  std::string only;  // "list", "body" or "mark": time that command only
};

using bench::must;
using bench::run_peer;

const char* kWords[] = {"project", "meeting", "invoice", "report", "schedule", "budget", "review", "contract",
                        "项目",    "会议",    "报告",    "预算",   "客户",     "合同",   "邮件",   "附件"};

std::string small_raw(std::uint32_t i, std::mt19937& rng) {
  std::string body;
  for (int w = 0; w < 80; ++w) body += std::string(kWords[rng() % 16]) + (w % 12 == 11 ? "\r\n" : " ");
  return "From: Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) +
         "@example.com>\r\nTo: me@example.com\r\nSubject: Message " + std::to_string(i) +
         "\r\nMessage-ID: <bench-" + std::to_string(i) +
         "@example.com>\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// About 200 KB of newsletter-like HTML: tables, inline styles, links and remote images.
std::string big_html_raw() {
  const std::string html = bench::make_table_html();
  return "From: News <news@example.com>\r\nTo: me@example.com\r\nSubject: Big newsletter\r\n"
         "Message-ID: <bench-big@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html;
}

constexpr const char* kBigId = "acc1:INBOX:big";

void generate(store::Connection& conn, std::uint32_t count) {
  AccountConfig acc;
  acc.id = "acc1";
  acc.display_name = "Bench";
  acc.email = "me@example.com";
  acc.imap_host = acc.smtp_host = "127.0.0.1";
  must(store::upsert_account(conn, acc), "account");
  must(store::upsert_folder(conn, "acc1:INBOX", "acc1", "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true), "folder");
  std::mt19937 rng(42);
  const std::uint32_t batch = 5000;
  for (std::uint32_t first = 1; first <= count; first += batch) {
    auto tx = must(store::Transaction::begin(conn, store::Transaction::Mode::Immediate), "begin");
    for (std::uint32_t i = first; i < first + batch && i <= count; ++i) {
      store::NewMessage m;
      m.id = "acc1:INBOX:" + std::to_string(i);
      m.account_id = "acc1";
      m.folder_id = "acc1:INBOX";
      m.uid = i;
      m.message_id = "<bench-" + std::to_string(i) + "@example.com>";
      m.subject = "Message " + std::to_string(i);
      m.from_name = "Sender " + std::to_string(i % 97);
      m.from_addr = "sender" + std::to_string(i % 97) + "@example.com";
      m.date = "2026-03-02T10:00:00Z";
      m.seen = i % 3 == 0;
      std::string raw = small_raw(i, rng);
      m.size = static_cast<std::int64_t>(raw.size());
      m.preview = "Preview of message " + std::to_string(i) + ": project meeting 项目进度 report";
      m.raw.assign(raw.begin(), raw.end());
      must(store::insert_message(conn, m), "message");
    }
    must(store::commit_tx(tx), "commit");
  }
  std::string big = big_html_raw();
  store::NewMessage m;
  m.id = kBigId;
  m.account_id = "acc1";
  m.folder_id = "acc1:INBOX";
  m.uid = count + 1;
  m.subject = "Big newsletter";
  m.from_addr = "news@example.com";
  m.size = static_cast<std::int64_t>(big.size());
  m.raw.assign(big.begin(), big.end());
  must(store::insert_message(conn, m), "big message");
  must(store::recount_folder(conn, "acc1:INBOX"), "recount");
}

using bench::invoke;

void report(const char* name, std::vector<double>& ms, double goal_ms) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return bench::sorted_quantile(ms, p); };
  std::printf("%-34s n=%-4zu p50=%8.3f ms  p99=%8.3f ms  max=%8.3f ms  goal p99 < %g ms: %s\n", name, ms.size(),
              pct(0.5), pct(0.99), ms.back(), goal_ms, pct(0.99) < goal_ms ? "met" : "MISSED");
}

template <class F>
std::vector<double> time_calls(int warmup, int n, F call) {
  for (int i = 0; i < warmup; ++i) call(i);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    call(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

void check(const InvokeOutcome& o, const char* what) {
  if (!o.resolved || o.text.rfind(R"({"ok":true)", 0) != 0) {
    std::fprintf(stderr, "%s failed: %.200s\n", what, o.text.c_str());
    std::exit(1);
  }
}


// The store's raw messages as a maildir indexed by notmuch; returns the config path.
std::string prepare_notmuch(const Options& o, store::Connection& conn) {
  const std::string root = o.dir + "/maildir-" + std::to_string(o.messages);
  const std::string config = o.dir + "/notmuch-config-" + std::to_string(o.messages);
  const std::string marker = root + ".ready";
  if (fs::exists(marker)) return config;
  fs::remove_all(root);
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(root + sub);
  auto st = must(store::Statement::prepare(conn, "SELECT uid, raw FROM messages"), "prepare");
  for (;;) {
    bool row = must(st.step(), "step");
    if (!row) break;
    store::Row r = st.row();
    auto uid = must(r.u32(0), "uid");
    auto raw = must(r.bytes(1), "raw");
    std::ofstream f(root + "/cur/" + std::to_string(uid) + ".bench:2,", std::ios::binary);
    f.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  {
    std::ofstream cfg(config);
    cfg << "[database]\npath=" << root << "\n[user]\nname=Me\nprimary_email=me@example.com\n[new]\ntags=inbox\n"
        << "[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  auto t = Clock::now();
  run_peer({"notmuch", "new", "--quiet"}, config);
  std::printf("notmuch new of %u files: %.1f s\n", o.messages + 1,
              std::chrono::duration<double>(Clock::now() - t).count());
  std::ofstream(marker) << "ok";
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) opt.messages = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--dir")) opt.dir = argv[i + 1];
    else if (!std::strcmp(argv[i], "--iterations")) opt.iterations = std::stoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--only")) opt.only = argv[i + 1];
  }
  bool malloc_tuned = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--notmuch")) opt.notmuch = true;
    if (!std::strcmp(argv[i], "--malloc-default")) malloc_tuned = false;
  }
  if (malloc_tuned) {
    vyr::tune_allocator();
    std::printf("malloc: as vyr-mail sets it up (mmap threshold 1 MiB, trim threshold 4 MiB)\n");
  }
  fs::create_directories(opt.dir);
  const std::string path = opt.dir + "/store-" + std::to_string(opt.messages) + ".db";
  {
    auto conn = must(store::open_store(path), "open");
    auto have = must(store::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM messages", {},
                                                    [](const store::Row& r) { return r.i64(0); }),
                     "count");
    if (have != static_cast<std::int64_t>(opt.messages) + 1) {
      conn = store::Connection();
      fs::remove(path);
      fs::remove(path + "-wal");
      fs::remove(path + "-shm");
      auto fresh = must(store::open_store(path), "open");
      auto t0 = Clock::now();
      generate(fresh, opt.messages);
      std::printf("generated %u messages in %.1f s\n", opt.messages,
                  std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  auto state = std::make_shared<AppState>(must(store::open_store(path), "open"));
  state->account_sync_locks = std::make_shared<AccountSyncLocks>();
  Dispatcher dispatcher;  // tasks on the shared runtime, as in the application
  dispatcher.manage(state);
  std::printf("store: %s (%.0f MB), %u messages\n", path.c_str(), fs::file_size(path) / 1e6, opt.messages);

  std::mt19937 rng(7);
  const std::uint32_t pages = opt.messages / 100;
  auto wanted = [&](const char* name) { return opt.only.empty() || opt.only == name; };
  const bool peer = opt.notmuch && opt.only.empty();
  std::string config;
  if (peer) {
    auto [conn, marked] = state->store.lock();
    config = prepare_notmuch(opt, *conn);
  }
#ifdef VYR_HAVE_LIBNOTMUCH
  std::optional<bench::NotmuchEngine> engine;
  if (peer) engine.emplace(config);
#endif
  // Each of ours is followed by the peer's (the command line every `cli_every`-th call).
  const int cli_every = 4;
  auto timed = [](auto&& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto peer_report = [](const char* name, std::vector<double>& v, const std::vector<double>& ours) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-34s n=%-4zu p50=%8.3f ms  p99=%8.3f ms   ours/peer at p50: %.3f\n", name, v.size(),
                bench::sorted_quantile(v, 0.5), bench::sorted_quantile(v, 0.99),
                bench::sorted_quantile(ours, 0.5) / bench::sorted_quantile(v, 0.5));
  };
  std::vector<double> list_ms, first_page_ms, body_ms, mark_ms;
  if (wanted("list")) {
    std::vector<double> engine_ms, cli_ms;
    std::size_t ours_rows = 0, engine_rows = 0, cli_rows = 0;
    for (int i = -20; i < opt.iterations; ++i) {  // 20 warm-up calls
      const std::uint32_t offset = (rng() % pages) * 100;
      double t = timed([&] {
        auto o = invoke(dispatcher, "mail_list",
                        R"({"accountId":"acc1","folderId":"acc1:INBOX","offset":)" + std::to_string(offset) +
                            R"(,"limit":100})");
        check(o, "mail_list");
        ours_rows = static_cast<std::size_t>(std::count(o.text.begin(), o.text.end(), '{')) / 2;  // envelope + flags
      });
      if (i >= 0) list_ms.push_back(t);
#ifdef VYR_HAVE_LIBNOTMUCH
      if (engine) {
        t = timed([&] { engine_rows = engine->search("tag:inbox", 100, offset); });
        if (i >= 0) engine_ms.push_back(t);
      }
#endif
      if (peer && (i < 0 ? i == -1 : i % cli_every == 0)) {
        std::string out;
        t = timed([&] {
          out = run_peer({"notmuch", "search", "--format=json", "--output=summary", "--sort=newest-first",
                          "--limit=100", "--offset=" + std::to_string(offset), "tag:inbox"},
                         config);
        });
        cli_rows = static_cast<std::size_t>(std::count(out.begin(), out.end(), '{'));  // one object per thread
        if (i >= 0) cli_ms.push_back(t);
      }
    }
    report("mail_list 100 envelopes", list_ms, 10);
    std::printf("  (rows of the last page: ours %zu", ours_rows);
    if (peer) std::printf(", notmuch engine %zu, notmuch search %zu threads", engine_rows, cli_rows);
    std::printf(")\n");
    peer_report("  notmuch engine page 100 (in proc)", engine_ms, list_ms);
    peer_report("  notmuch search 100 (command)", cli_ms, list_ms);

    first_page_ms = time_calls(20, opt.iterations, [&](int) {
      check(invoke(dispatcher, "mail_list", R"({"accountId":"acc1","folderId":"acc1:INBOX","offset":0,"limit":100})"),
            "mail_list");
    });
    report("mail_list 100 envelopes (newest)", first_page_ms, 10);
  }

  if (wanted("body")) {
    std::vector<double> cli_ms;
    std::size_t body_bytes = 0, cli_bytes = 0;
    for (int i = -5; i < opt.iterations; ++i) {
      double t = timed([&] {
        auto o = invoke(dispatcher, "mail_get_body", std::string(R"({"messageId":")") + kBigId + "\"}");
        check(o, "mail_get_body");
        body_bytes = o.text.size();
      });
      if (i >= 0) body_ms.push_back(t);
      if (peer && (i < 0 ? i == -1 : i % cli_every == 0)) {
        t = timed([&] {
          cli_bytes = run_peer({"notmuch", "show", "--format=json", "--include-html", "id:bench-big@example.com"}, config)
                          .size();
        });
        if (i >= 0) cli_ms.push_back(t);
      }
    }
    report("mail_get_body 200 KB HTML", body_ms, 25);
    std::printf("  (answer %zu bytes", body_bytes);
    if (peer) std::printf("; notmuch show %zu bytes", cli_bytes);
    std::printf(")\n");
    peer_report("  notmuch show big HTML (command)", cli_ms, body_ms);
  }

  // 1,000 consecutive messages per call, alternating read and unread so every call writes.
  const int mark_runs = std::max(10, opt.iterations / 10);
  if (wanted("mark")) {
    std::vector<double> cli_ms;
    for (int i = -2; i < mark_runs; ++i) {
      const std::uint32_t base = 1 + (static_cast<std::uint32_t>(i + 2) % 50) * 1000;
      std::string ids = "[", batch;
      for (std::uint32_t k = 0; k < 1000; ++k) {
        ids += (k ? ",\"acc1:INBOX:" : "\"acc1:INBOX:") + std::to_string(base + k) + "\"";
        batch += std::string(i % 2 ? "+" : "-") + "unread -- id:bench-" + std::to_string(base + k) + "@example.com\n";
      }
      ids += "]";
      double t = timed([&] {
        check(invoke(dispatcher, "mail_mark", R"({"messageIds":)" + ids + R"(,"seen":)" + (i % 2 ? "true" : "false") + "}"),
              "mail_mark");
      });
      if (i >= 0) mark_ms.push_back(t);
      if (peer) {
        t = timed([&] { run_peer({"notmuch", "tag", "--batch"}, config, batch); });
        if (i >= 0) cli_ms.push_back(t);
      }
    }
    report("mail_mark 1,000 messages offline", mark_ms, 200);
    std::printf("  (1,000 messages a call on both sides)\n");
    peer_report("  notmuch tag --batch 1,000 (command)", cli_ms, mark_ms);
  }
  {
    auto [conn, marked] = state->store.lock();
    must(store::execute(*conn, "DELETE FROM pending_ops", {}), "cleanup");
  }
  dispatcher.manage(std::shared_ptr<AppState>());
  state.reset();
  Runtime::shared().shutdown();
  return 0;
}
