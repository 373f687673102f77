// One reminder check over a store of 5,000 confirmed events that repeat weekly (and 1,000 single
// events), at a moment when a handful of occurrences are due: query, expansion, record and prune.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "app/ai/reminder_ticker.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1'780'000'000;

class Silent final : public vyr::Notifier {
 public:
  void show(const std::string&, const std::string&) override { ++count; }
  std::size_t count = 0;
};

void BM_ReminderTick5000Weekly(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("vyr-bench-reminders-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto conn = vyr::store::open_store((dir / "store.db").string());
  if (!conn) {
    state.SkipWithError("store");
    return;
  }
  std::mt19937 rng(3);
  {
    auto tx = vyr::store::Transaction::begin(*conn);
    for (int i = 0; i < 6000; ++i) {
      vyr::store::CalendarEvent e;
      e.id = "ev-" + std::to_string(i);
      e.title = "Event " + std::to_string(i);
      e.location = "Room " + std::to_string(i % 40);
      e.confirmed = true;
      e.remind_minutes = 15;
      if (i < 5000) {
        e.start_at = kNow - static_cast<std::int64_t>(rng() % 380) * kDay + (rng() % 86400);
        e.rrule = (i % 3 == 0) ? "FREQ=WEEKLY;BYDAY=MO,TH" : "FREQ=WEEKLY";
      } else {
        e.start_at = kNow - 200 * kDay + static_cast<std::int64_t>(rng() % (400 * kDay));
      }
      (void)vyr::store::upsert_event(*conn, e);
    }
    (void)vyr::store::commit_tx(*tx);
  }
  vyr::store::StoreMutex store(std::move(*conn));
  Silent notifier;
  std::int64_t now = kNow;
  for (auto _ : state) {
    now += 60;  // one tick later each time, as the ticker runs
    benchmark::DoNotOptimize(vyr::reminders::run_reminder_check(store, notifier, now));
  }
  state.counters["shown"] = static_cast<double>(notifier.count);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReminderTick5000Weekly)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
