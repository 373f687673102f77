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
// it side by side: `notmuch search` of a 100-message page, `notmuch show` of the big HTML message
// as JSON, and `notmuch tag --batch` of 1,000 messages (each a process start, as a client pays).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dispatch/dispatcher.hpp"
#include "bench/common/bench_support.hpp"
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

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  InvokeOutcome out;
};

InvokeOutcome invoke(Dispatcher& d, std::string_view name, std::string payload) {
  auto w = std::make_shared<Waiter>();
  d.invoke_handler(name, InvokePayload{InvokePayload::Kind::Json, std::move(payload)}, [w](InvokeOutcome o) {
    std::lock_guard l(w->m);
    w->out = std::move(o);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->m);
  w->cv.wait(l, [&] { return w->done; });
  return std::move(w->out);
}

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
  std::vector<double> list_ms, first_page_ms, body_ms, mark_ms;
  if (wanted("list")) {
  list_ms = time_calls(20, opt.iterations, [&](int) {
    std::uint32_t offset = (rng() % pages) * 100;
    check(invoke(dispatcher, "mail_list",
                 R"({"accountId":"acc1","folderId":"acc1:INBOX","offset":)" + std::to_string(offset) +
                     R"(,"limit":100})"),
          "mail_list");
  });
  report("mail_list 100 envelopes", list_ms, 10);

  first_page_ms = time_calls(20, opt.iterations, [&](int) {
    check(invoke(dispatcher, "mail_list", R"({"accountId":"acc1","folderId":"acc1:INBOX","offset":0,"limit":100})"),
          "mail_list");
  });
  report("mail_list 100 envelopes (newest)", first_page_ms, 10);
  }

  if (wanted("body")) {
  std::size_t body_bytes = 0;
  body_ms = time_calls(5, opt.iterations, [&](int) {
    auto o = invoke(dispatcher, "mail_get_body", std::string(R"({"messageId":")") + kBigId + "\"}");
    check(o, "mail_get_body");
    body_bytes = o.text.size();
  });
  report("mail_get_body 200 KB HTML", body_ms, 25);
  std::printf("  (answer %zu bytes)\n", body_bytes);
  }

  // 1,000 consecutive messages per call, alternating read and unread so every call writes.
  const int mark_runs = std::max(10, opt.iterations / 10);
  if (wanted("mark")) {
  mark_ms = time_calls(2, mark_runs, [&](int i) {
    std::string ids = "[";
    const std::uint32_t base = 1 + (static_cast<std::uint32_t>(i) % 50) * 1000;
    for (std::uint32_t k = 0; k < 1000; ++k) ids += (k ? ",\"acc1:INBOX:" : "\"acc1:INBOX:") + std::to_string(base + k) + "\"";
    ids += "]";
    check(invoke(dispatcher, "mail_mark",
                 R"({"messageIds":)" + ids + R"(,"seen":)" + (i % 2 ? "true" : "false") + "}"),
          "mail_mark");
  });
  report("mail_mark 1,000 messages offline", mark_ms, 200);
  }
  {
    auto [conn, marked] = state->store.lock();
    must(store::execute(*conn, "DELETE FROM pending_ops", {}), "cleanup");
  }

  if (opt.notmuch && opt.only.empty()) {
    std::string config;
    {
      auto [conn, marked] = state->store.lock();
      config = prepare_notmuch(opt, *conn);
    }
    std::vector<std::pair<const char*, std::vector<double>>> peer;
    peer.emplace_back("notmuch search 100 (page)", time_calls(2, opt.iterations / 4, [&](int) {
                        std::uint32_t offset = (rng() % pages) * 100;
                        run_peer({"notmuch", "search", "--format=json", "--output=summary", "--sort=newest-first",
                                  "--limit=100", "--offset=" + std::to_string(offset), "tag:inbox"},
                                 config);
                      }));
    peer.emplace_back("notmuch show big HTML (json)", time_calls(2, opt.iterations / 4, [&](int) {
                        run_peer({"notmuch", "show", "--format=json", "--include-html", "id:bench-big@example.com"},
                                 config);
                      }));
    peer.emplace_back("notmuch tag --batch 1,000", time_calls(1, mark_runs, [&](int i) {
                        std::string batch;
                        const std::uint32_t base = 1 + (static_cast<std::uint32_t>(i) % 50) * 1000;
                        for (std::uint32_t k = 0; k < 1000; ++k)
                          batch += std::string(i % 2 ? "+" : "-") + "unread -- id:bench-" + std::to_string(base + k) +
                                   "@example.com\n";
                        run_peer({"notmuch", "tag", "--batch"}, config, batch);
                      }));
    const std::vector<double>* ours[] = {&list_ms, &body_ms, &mark_ms};
    for (std::size_t k = 0; k < peer.size(); ++k) {
      auto& v = peer[k].second;
      std::sort(v.begin(), v.end());
      auto p = [&](const std::vector<double>& x, double q) { return x[std::min(x.size() - 1, static_cast<std::size_t>(q * x.size()))]; };
      std::printf("%-34s n=%-4zu p50=%8.3f ms  p99=%8.3f ms   ours/peer at p50: %.2f\n", peer[k].first, v.size(),
                  p(v, 0.5), p(v, 0.99), p(*ours[k], 0.5) / p(v, 0.5));
    }
  }
  dispatcher.manage(std::shared_ptr<AppState>());
  state.reset();
  Runtime::shared().shutdown();
  return 0;
}
