// Offline search over 20,000 cached messages, a cached GET answered offline, the cache bookkeeping
// of a PATCH with 1,000 cached listings of 100 items, and a local draft save beside 10 drafts that
// carry 5 MB attachments. Each reports its p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

#include "app/center/center.hpp"
#include "app/secrets/secret_store.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace {

using namespace vyr;

// A throwaway application state in its own temporary directory, holding a store, two center
// accounts on connection "c1", the connection setting and a stored token for it.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<AppState> state;
  center::Runtime runtime;
  center::Account account;

  Env() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("vyr-center-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    auto conn = store::open_store((dir / "vyr-mail.db").string());
    if (!conn) throw std::runtime_error(conn.error().to_string());
    state = std::make_shared<AppState>(std::move(*conn));
    state->secret_store = std::make_shared<SecretStore>("com.brovane.mail.bench", Runtime::shared());
    const std::string origin(center::mail_center_origin());
    account = center::Account{"11111111-1111-4111-8111-111111111111", "c1", origin, "sub", "a@center.test", "A", false, false};
    center::Account other{"22222222-2222-4222-8222-222222222222", "c1", origin, "sub", "b@center.test", "B", false, false};
    (void)center::save_center_accounts(*state, {account, other});
    auto [c, marked] = state->store.lock();
    (void)store::put_setting(*c, "mail-center:connection:c1",
                             R"({"id":"c1","origin":")" + origin + R"(","subject":"sub"})");
    (void)CredentialAccess("com.brovane.mail.bench").set("mail-center:" + origin + ":c1", "tok");
  }
  ~Env() {
    // The state owns the store connection, so it is dropped before its directory is removed.
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Builds a UUID-shaped id from n in hex; for example, 255 gives
  // "000000ff-0000-4000-8000-0000000000ff". Listing items and PATCH targets can then name the same
  // messages.
  static std::string id_of(std::size_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", n, n);
    return buf;
  }
  // `lists` cached listings of `per` items each, for this account and as many for another one.
  void fill_listings(std::size_t lists, std::size_t per) {
    for (const auto* acc : {&account}) {
      for (std::size_t l = 0; l < lists; ++l) {
        json::Value items = json::Value::array();
        for (std::size_t i = 0; i < per; ++i) {
          // Item numbers run on across listings: with 100 per listing, listing 3 holds items 300
          // to 399.
          std::size_t n = l * per + i;
          // Every fifth item (n divisible by 5) goes to "archive" and every third is read.
          items.push_back({{"id", id_of(n)}, {"mailbox", acc->email}, {"folder", n % 5 ? "inbox" : "archive"},
                           {"is_read", n % 3 == 0}, {"starred", false}, {"received_at", "2025-01-01T00:00:" + std::to_string(n % 60)},
                           {"subject", "Quarterly report " + std::to_string(n)}, {"sender", "Sender " + std::to_string(n % 97)},
                           {"snippet", std::string(120, 's')}});
        }
        // Each listing is cached under the key of a GET for its page, with pages counted from 1.
        center::Request r{"GET", "/messages", {{"folder", "inbox"}, {"page", std::to_string(l + 1)}}, std::nullopt};
        auto key = center::center_cache_key(acc->id, r);
        (void)center::write_center_cache_entry(*state, *key,
                                               center::Cached{json::Value{{"items", items}, {"total", lists * per}, {"has_more", true}},
                                                              false, "2025-03-04T05:06:07+00:00"});
      }
    }
    // Rows of another account that the key-range reads must not touch.
    auto [c, marked] = state->store.lock();
    // Each of these rows is a 20,000-byte value under the second account's cache prefix.
    for (std::size_t l = 0; l < lists; ++l)
      (void)store::put_setting(*c, "mail-center:data:22222222-2222-4222-8222-222222222222:cache:" + std::to_string(l),
                               std::string(20'000, 'x'));
  }
};

// The first run (a cold start: nothing parsed yet) is reported apart from the steady state.
void report(benchmark::State& st, std::vector<double>& ms) {
  // first_ms is taken before the first run is dropped, and a single run stays in for the
  // percentiles.
  st.counters["first_ms"] = ms.front();
  if (ms.size() > 1) ms.erase(ms.begin());
  std::sort(ms.begin(), ms.end());
  st.counters["p50_ms"] = ms[ms.size() / 2];
  // Index example: 100 runs leave 99 samples, so p50 is ms[49] and p99 is min(98, 98), the slowest
  // run.
  st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& st, F&& f) {
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    // Each run is also timed here in milliseconds, since report works on these samples.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(st, ms);
}

void BM_OfflineSearch20k(benchmark::State& st) {
  Env env;
  // 200 listings of 100 items give the 20,000 cached messages searched.
  env.fill_listings(200, 100);
  center::Request r{"GET", "/messages", {{"folder", "inbox"}, {"q", "report 19"}, {"page", "1"}}, std::nullopt};
  timed(st, [&] {
    auto a = center::search_center_cache(*env.state, env.account, r);
    if (!a || !*a) st.SkipWithError("no answer");
    benchmark::DoNotOptimize(a);
  });
}
BENCHMARK(BM_OfflineSearch20k)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_CachedGetOffline(benchmark::State& st) {
  Env env;
  env.fill_listings(200, 100);
  center::Request r{"GET", "/unread-counts", {}, std::nullopt};
  // A cached /unread-counts answer is written first, and each run fails unless the call comes back
  // marked offline.
  auto key = center::center_cache_key(env.account.id, r);
  (void)center::write_center_cache_entry(*env.state, *key, center::Cached{json::Value{{"inbox", 3}}, false, "t"});
  timed(st, [&] {
    auto a = center::center_api_call(*env.state, env.runtime, env.account.id, r);
    if (!a || !a->offline) st.SkipWithError("not answered offline");
    benchmark::DoNotOptimize(a);
  });
}
BENCHMARK(BM_CachedGetOffline)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_PatchBookkeeping1000Listings(benchmark::State& st) {
  Env env;
  env.fill_listings(1000, 100);
  std::size_t n = 0;
  timed(st, [&] {
    // Targets step by 7919 modulo 100000: 0, 7919, 15838 and so on. Since 7919 shares no factor
    // with 100000, the 100 iterations patch 100 different cached items, all within the 1,000 × 100
    // listings.
    center::Request r{"PATCH", "/messages/" + Env::id_of((n++ * 7919) % 100000), {}, json::Value{{"is_read", true}}};
    auto done = center::update_center_cache(*env.state, env.account, r, "2025-03-04T05:06:08+00:00");
    if (!done) st.SkipWithError("bookkeeping failed");
  });
}
BENCHMARK(BM_PatchBookkeeping1000Listings)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_LocalDraftSave(benchmark::State& st) {
  Env env;
  env.fill_listings(1000, 100);
  const std::string attachment(5'000'000, 'A');
  // Ten drafts with a 5,000,000-byte attachment each are saved before timing, beside the 100,000
  // cached items.
  for (int i = 0; i < 10; ++i) {
    json::Value d = {{"id", Env::id_of(900000 + i)}, {"mailbox", env.account.email}, {"subject", "draft"},
                     {"attachments", {{{"name", "big.bin"}, {"content", attachment}}}}};
    (void)center::center_local_draft(*env.state, env.runtime, env.account.id, "put", &d);
  }
  // The timed draft has its own id, so every run saves the same small draft again.
  json::Value small = {{"id", Env::id_of(999999)}, {"mailbox", env.account.email}, {"subject", "edit"}, {"text", "hello"}};
  timed(st, [&] {
    auto r = center::center_local_draft(*env.state, env.runtime, env.account.id, "put", &small);
    if (!r) st.SkipWithError("draft not saved");
  });
}
BENCHMARK(BM_LocalDraftSave)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
