// The strict reader against nlohmann's own parser on a message-list sized document, plus the writers
// and the UTF-8 helpers on mail-sized text.
#include <benchmark/benchmark.h>

#include <string>

#include "libs/common/json.hpp"
#include "libs/common/json_record.hpp"
#include "libs/common/utf8.hpp"

namespace {

// About 2,000 message summaries (~600 KB), the shape of a folder listing.
const std::string& listing() {
  // Built once on the first call and kept for the whole process; each benchmark calls listing()
  // before its timed loop, so building the text is never timed.
  static const std::string text = [] {
    vyr::json::Value list = vyr::json::Value::array();
    for (int i = 0; i < 2000; ++i) {
      // Each entry mixes integers, a subject with a multi-byte UTF-8 run, a sender with an
      // address, a string array whose first flag holds a backslash that must be escaped, a
      // 160-byte snippet, a fractional number and a boolean.
      list.push_back({{"id", 100000 + i},
                      {"uid", 5000 + i},
                      {"subject", "Re: \xE5\x91\xA8\xE6\x8A\xA5 quarterly planning notes #" + std::to_string(i)},
                      {"from", "Someone Name <someone" + std::to_string(i) + "@example.com>"},
                      {"date", 1700000000 + i * 60},
                      {"flags", {"\\Seen", "$Label1"}},
                      {"snippet", std::string(160, 'x')},
                      {"size", 12345.0 + i},
                      {"hasAttachments", i % 3 == 0}});
    }
    // The compact serialisation of the array is the single text that every reader below parses.
    return list.dump();
  }();
  return text;
}

// Bytes processed is iterations times the listing's length, so this rate, the ordered one and
// nlohmann's compare directly on the same input.
void BM_StrictRead(benchmark::State& state) {
  const auto& text = listing();
  for (auto _ : state) benchmark::DoNotOptimize(vyr::json::read(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead);

void BM_StrictReadOrdered(benchmark::State& state) {
  const auto& text = listing();
  for (auto _ : state) benchmark::DoNotOptimize(vyr::json::read_ordered(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadOrdered);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = listing();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

// Beyond parsing, reads each summary as a record and pulls typed fields from it, with uid taken as
// a 32-bit unsigned value; the running sum and DoNotOptimize keep those reads from being dropped.
void BM_DocumentAndRecords(benchmark::State& state) {
  const auto& text = listing();
  for (auto _ : state) {
    auto doc = vyr::json::read_document(text);
    std::uint64_t sum = 0;
    auto items = doc->node().list();
    for (const auto& item : *items) {
      auto rec = item.record("struct Summary", {"id", "uid", "subject", "flags"});
      sum += *rec->required<std::int64_t>("id") + *rec->required<std::uint32_t>("uid");
      benchmark::DoNotOptimize(rec->required<std::string>("subject"));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DocumentAndRecords);

// The value is parsed once before the loop, so only writing is timed; the byte rate uses the
// length of the original listing text.
void BM_Write(benchmark::State& state) {
  auto value = *vyr::json::read(listing());
  for (auto _ : state) benchmark::DoNotOptimize(vyr::json::write(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing().size()));
}
BENCHMARK(BM_Write);

// One line mixing ASCII, accented Latin, Greek, CJK, an em dash and a four-byte UTF-8 sequence,
// repeated to mail size.
const std::string& mail_text() {
  static const std::string text = [] {
    std::string s;
    // Appending stops once the text reaches 1 << 20 = 1,048,576 bytes, so it ends up at most one
    // line longer than 1 MiB.
    while (s.size() < 1 << 20)
      s += "Hello Wörld, ΟΔΟΣ 周报 — meeting notes, see attached. \xF0\x9F\x98\x80\n";
    return s;
  }();
  return text;
}

// Lowercasing and counting scalars run over the same text, so their byte rates compare.
void BM_Utf8Lower(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vyr::utf8::to_lower(mail_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail_text().size()));
}
BENCHMARK(BM_Utf8Lower);

void BM_Utf8ScalarCount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vyr::utf8::scalar_count(mail_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail_text().size()));
}
BENCHMARK(BM_Utf8ScalarCount);

}  // namespace

BENCHMARK_MAIN();
