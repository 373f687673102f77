// Latency of the contact view's commands through Dispatcher::invoke_handler on a store of 200,000
// messages over two accounts:
//   ai_contacts          the contact list (default limit 200, and limit 2000)
//   ai_contact_profile   a busy correspondent (thousands of messages) and a rare one
// Mail comes from about 6,000 correspondents with a skewed distribution (a few write a lot), one
// message in five is sent mail to one or two of them, subjects repeat as conversations with
// "Re:" prefixes, dates span two years. Each call is waited for; prints p50 / p99 / max.
//
//   bench_contacts [--messages N] [--dir PATH] [--iterations N] [--only list|profile]
//
// The store is generated in --dir (default /tmp/vyr-contacts-bench) and reused when it already
// holds the requested number of messages.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "bench/common/bench_support.hpp"
#include "bench/common/dispatch_call.hpp"
#include "libs/common/allocator.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace fs = std::filesystem;
using namespace vyr;
using Clock = std::chrono::steady_clock;
using bench::must;

namespace {

struct Options {
  std::uint32_t messages = 200000;
  std::string dir = "/tmp/vyr-contacts-bench";
  int iterations = 100;
  std::string only;  // "list" or "profile": time those calls only
};

std::string contact(std::uint32_t n) { return "person" + std::to_string(n) + "@corp" + std::to_string(n % 40) + ".example"; }

void generate(store::Connection& conn, std::uint32_t count) {
  for (const char* id : {"acc1", "acc2"}) {
    AccountConfig acc;
    acc.id = id;
    acc.display_name = id;
    acc.email = std::string("me@") + id + ".example";
    acc.imap_host = acc.smtp_host = "127.0.0.1";
    must(store::upsert_account(conn, acc), "account");
    must(store::upsert_folder(conn, std::string(id) + ":INBOX", id, "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true), "folder");
    must(store::upsert_folder(conn, std::string(id) + ":Sent", id, "Sent", "Sent", store::SpecialUse::Sent, 1, true), "folder");
  }
  std::mt19937 rng(7);
  // A skewed choice of correspondent: squaring a uniform number favours the low numbers.
  auto pick = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<std::uint32_t>(u * u * u * 6000);
  };
  const std::string body(500, 'x');
  const std::uint32_t batch = 5000;
  for (std::uint32_t first = 1; first <= count; first += batch) {
    auto tx = must(store::Transaction::begin(conn, store::Transaction::Mode::Immediate), "begin");
    for (std::uint32_t i = first; i < first + batch && i <= count; ++i) {
      const char* account = i % 2 ? "acc1" : "acc2";
      const bool sent = i % 5 == 0;
      const std::uint32_t who = pick();
      store::NewMessage m;
      m.id = std::string(account) + ":" + std::to_string(i);
      m.account_id = account;
      m.folder_id = std::string(account) + (sent ? ":Sent" : ":INBOX");
      m.uid = i;
      const std::uint32_t topic = rng() % 30000;
      m.subject = (rng() % 3 == 0 ? "Re: " : "") + std::string("Topic ") + std::to_string(topic);
      m.from_name = sent ? "Me" : "Person " + std::to_string(who);
      m.from_addr = sent ? std::string("me@") + account + ".example" : contact(who);
      const std::int64_t day = 1'700'000'000 / 86400 + static_cast<std::int64_t>(rng() % 730);
      char date[32];
      const std::time_t t = static_cast<std::time_t>(day * 86400 + rng() % 86400);
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
      m.date = date;
      m.seen = i % 3 == 0;
      m.has_attachments = i % 11 == 0;
      m.preview = "Preview " + std::to_string(i);
      const std::string raw = "From: " + m.from_addr + "\r\nSubject: " + m.subject + "\r\n\r\n" + body;
      m.size = static_cast<std::int64_t>(raw.size());
      m.raw.assign(raw.begin(), raw.end());
      must(store::insert_message(conn, m), "message");
      const std::string to = sent ? (rng() % 4 == 0 ? contact(who) + ", " + contact(pick()) : contact(who))
                                  : std::string("me@") + account + ".example";
      must(store::set_message_to_addr(conn, m.id, to), "to");
    }
    must(store::commit_tx(tx), "commit");
  }
}

using bench::invoke;

// Process CPU time in milliseconds (all threads): what a call costs apart from waiting for a CPU on
// a loaded machine.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timings {
  std::vector<double> wall, cpu;
};

void report(const char* name, Timings& t, double goal_ms) {
  std::sort(t.wall.begin(), t.wall.end());
  std::sort(t.cpu.begin(), t.cpu.end());
  auto pct = [](const std::vector<double>& v, double p) { return bench::sorted_quantile(v, p); };
  std::printf("%-32s n=%-4zu p50=%8.3f ms  p99=%8.3f ms  max=%8.3f ms  (cpu p50=%7.3f p99=%7.3f ms)", name,
              t.wall.size(), pct(t.wall, 0.5), pct(t.wall, 0.99), t.wall.back(), pct(t.cpu, 0.5), pct(t.cpu, 0.99));
  if (goal_ms > 0) std::printf("  goal p99 < %g ms: %s", goal_ms, pct(t.wall, 0.99) < goal_ms ? "met" : "MISSED");
  std::printf("\n");
}

Timings time_calls(Dispatcher& d, int n, const char* name, const std::string& payload) {
  for (int i = 0; i < 3; ++i) (void)invoke(d, name, payload);
  Timings t;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    const double c0 = cpu_ms();
    InvokeOutcome o = invoke(d, name, payload);
    t.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t.cpu.push_back(cpu_ms() - c0);
    if (!o.resolved || o.text.rfind(R"({"ok":true)", 0) != 0) {
      std::fprintf(stderr, "%s failed: %.200s\n", name, o.text.c_str());
      std::exit(1);
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) o.messages = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) o.dir = argv[++i];
    else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc) o.iterations = std::stoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) o.only = argv[++i];
  }
  fs::create_directories(o.dir);
  const std::string path = o.dir + "/store-" + std::to_string(o.messages) + ".db";
  {
    bool ok = false;
    if (fs::exists(path)) {
      auto c = must(store::open_store(path), "open_store");
      ok = must(store::query_one<std::int64_t>(c, "SELECT COUNT(*) FROM messages", {},
                                               [](const store::Row& r) { return r.i64(0); }),
                "count") == o.messages;
    }
    if (!ok) {
      fs::remove(path);
      auto c = must(store::open_store(path), "open_store");
      const auto t0 = Clock::now();
      generate(c, o.messages);
      std::printf("generated %u messages in %.1f s\n", o.messages,
                  std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  auto state = std::make_shared<AppState>(must(store::open_store(path), "open_store"));
  std::printf("store: %u messages, file %.1f MB\n", o.messages, static_cast<double>(fs::file_size(path)) / 1e6);
  Dispatcher d;
  d.manage(state);

  if (o.only.empty() || o.only == "list") {
    auto list = time_calls(d, o.iterations, "ai_contacts", "{}");
    report("ai_contacts (limit 200)", list, 200);
    auto list_max = time_calls(d, o.iterations, "ai_contacts", R"({"limit":2000})");
    report("ai_contacts (limit 2000)", list_max, 200);
  }
  if (!o.only.empty() && o.only != "profile") return 0;
  const std::string busy = R"({"addr":")" + contact(0) + R"(","now":1800000000})";
  auto profile_busy = time_calls(d, o.iterations, "ai_contact_profile", busy);
  report("ai_contact_profile (busiest)", profile_busy, 0);
  const std::string rare = R"({"addr":")" + contact(5999) + R"(","now":1800000000})";
  auto profile_rare = time_calls(d, o.iterations, "ai_contact_profile", rare);
  report("ai_contact_profile (rare)", profile_rare, 0);
  return 0;
}
