// Recurrence expansion over a year for 500 repeating events of mixed rules (daily, weekly on set
// days, every other week, monthly, with and without COUNT/UNTIL), started up to 400 days before the
// year, as the event list and the reminder ticker call it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "libs/mail-core/ics/occurrences.hpp"

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kYearStart = 1767225600;  // 2026-01-01T00:00:00Z

std::vector<vyr::store::CalendarEvent> events() {
  static const char* kRules[] = {"FREQ=DAILY",
                                 "FREQ=WEEKLY;BYDAY=MO,WE,FR",
                                 "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH",
                                 "FREQ=WEEKLY",
                                 "FREQ=MONTHLY",
                                 "FREQ=DAILY;COUNT=200",
                                 "FREQ=WEEKLY;BYDAY=SU,SA;UNTIL=20261001T000000Z",
                                 "FREQ=MONTHLY;INTERVAL=3;COUNT=12"};
  std::mt19937 rng(7);
  std::vector<vyr::store::CalendarEvent> out;
  for (int i = 0; i < 500; ++i) {
    vyr::store::CalendarEvent e;
    e.id = "ev-" + std::to_string(i);
    e.start_at = kYearStart - static_cast<std::int64_t>(rng() % 400) * kDay + (rng() % 86400);
    e.rrule = kRules[i % 8];
    out.push_back(std::move(e));
  }
  return out;
}

// Every occurrence within the year (at most 366 per event).
void BM_YearOf500RepeatingEvents(benchmark::State& state) {
  const auto all = events();
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& e : all) {
      for (auto t : vyr::ics::event_occurrences(e, kYearStart, 366)) {
        if (t >= kYearStart + 365 * kDay) break;
        ++total;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["occurrences"] = static_cast<double>(total);
}
BENCHMARK(BM_YearOf500RepeatingEvents)->Unit(benchmark::kMillisecond);

// The list's call: the next 64 occurrences from a date late in the year.
void BM_NextOccurrencesOf500(benchmark::State& state) {
  const auto all = events();
  for (auto _ : state) {
    for (const auto& e : all) benchmark::DoNotOptimize(vyr::ics::event_occurrences(e, kYearStart + 300 * kDay, 64));
  }
}
BENCHMARK(BM_NextOccurrencesOf500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
