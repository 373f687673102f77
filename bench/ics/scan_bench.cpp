// Per-message cost of the calendar scan and the phishing score on 10,000 synthetic messages of
// realistic shape (newsletters with many links, plain replies, HTML notices in Chinese, meeting
// requests, forwarded .ics files), next to the cost of parse_message itself as the ingest reference.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "libs/mail-core/ics/ics_scan.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/phish/phish_score.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace {

// Used both for the corpus size and for the items-processed count in each benchmark.
constexpr int kMessages = 10000;

// Picks words uniformly from the 16 entries and ends every 12th word with CRLF. With 30 words,
// line breaks come after words 12 and 24.
std::string paragraph(std::mt19937& rng, int words) {
  static const char* kWords[] = {"meeting", "report", "账户", "update", "project", "季度", "review", "please",
                                 "invoice", "schedule", "发票", "team", "today", "link", "thanks", "合同"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    out += kWords[rng() % 16];
    out += (i % 12 == 11) ? "\r\n" : " ";
  }
  return out;
}

// i % 5 chooses the shape, so the corpus holds 2000 messages of each kind. Shapes 0 to 2 carry no
// calendar data; shape 3 has an inline text/calendar part.
std::string make_message(int i, std::mt19937& rng) {
  const std::string head = "From: \"Sender " + std::to_string(i) + "\" <s" + std::to_string(i) +
                           "@example.com>\r\nTo: me@example.com\r\nSubject: Message " + std::to_string(i) +
                           "\r\nMessage-ID: <" + std::to_string(i) + "@example.com>\r\nMIME-Version: 1.0\r\n";
  switch (i % 5) {
    case 0: {  // newsletter: HTML with many links
      std::string html = "<html><body>";
      for (int k = 0; k < 40; ++k)
        html += "<p>" + paragraph(rng, 30) + " <a href=\"https://news.example.com/a/" + std::to_string(k) +
                "\">more</a></p>\r\n";
      html += "</body></html>";
      return head + "List-Unsubscribe: <https://news.example.com/u>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
             html;
    }
    case 1:  // plain reply
      return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + paragraph(rng, 300);
    case 2: {  // alternative text + HTML
      const std::string p = paragraph(rng, 200);
      return head + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\n\r\n" + p + "\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + p +
             "</p>\r\n--b--\r\n";
    }
    case 3:  // meeting request
      return head + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
             paragraph(rng, 60) +
             "\r\n--b\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev" +
             std::to_string(i) + "\r\nSUMMARY:Sync " + std::to_string(i) +
             "\r\nDTSTART;TZID=Europe/Berlin:20250301T090000\r\nDTEND;TZID=Europe/Berlin:20250301T100000\r\n"
             "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--b--\r\n";
    // The .ics file is sent as application/octet-stream, so only its filename marks it as calendar
    // data.
    default:  // forwarded .ics attachment
      return head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n" +
             paragraph(rng, 80) +
             "\r\n--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
             "filename=\"invite.ics\"\r\n\r\nBEGIN:VEVENT\r\nUID:f" + std::to_string(i) +
             "\r\nDTSTART:20250302T080000Z\r\nEND:VEVENT\r\n--m--\r\n";
  }
}

// Built once on first call from a fixed seed, so every benchmark and every run sees the same
// 10,000 messages.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    std::mt19937 rng(42);
    std::vector<std::string> out;
    for (int i = 0; i < kMessages; ++i) out.push_back(make_message(i, rng));
    return out;
  }();
  return messages;
}

void BM_ParseMessage(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : corpus()) benchmark::DoNotOptimize(vyr::mime::parse_message(m));
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// Each pass wraps all parse_ics calls in one BEGIN/COMMIT, so store writes are batched as in a
// sync. Message ids are "m" plus the corpus index.
void BM_EventScan(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "vyr-bench-ics";
  std::filesystem::create_directories(dir);
  auto conn = vyr::store::open_store((dir / "store.db").string());
  if (!conn) {
    state.SkipWithError("store");
    return;
  }
  for (auto _ : state) {
    (void)vyr::store::execute_batch(*conn, "BEGIN");
    for (std::size_t i = 0; i < corpus().size(); ++i)
      benchmark::DoNotOptimize(vyr::ics::parse_ics(*conn, "m" + std::to_string(i), corpus()[i], 0));
    (void)vyr::store::execute_batch(*conn, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  std::filesystem::remove_all(dir);
}

// Ordinary mail (no calendar data): what most of a sync pass sees.
void BM_EventScanOrdinaryMail(benchmark::State& state) {
  vyr::store::Connection none;  // never touched: nothing is stored
  std::int64_t n = 0;
  for (auto _ : state)
    for (std::size_t i = 0; i < corpus().size(); ++i)
      if (i % 5 < 3) {
        benchmark::DoNotOptimize(vyr::ics::parse_ics(none, "m", corpus()[i], 0));
        ++n;
      }
  // Uses the real call count instead of kMessages, because only the filtered messages are scanned.
  state.SetItemsProcessed(n);
}

// Scores from raw text. Compared with BM_PhishScoreParsed, it shows how much time parsing adds.
void BM_PhishScoreRaw(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : corpus()) benchmark::DoNotOptimize(vyr::phish::score_phishing_raw(m));
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_PhishScoreParsed(benchmark::State& state) {
  std::vector<vyr::mime::ParsedMessage> parsed;
  // Parsing happens before the timed loop, and each result is dereferenced unconditionally, which
  // relies on every corpus message parsing.
  for (const auto& m : corpus()) parsed.push_back(*vyr::mime::parse_message(m));
  for (auto _ : state)
    for (const auto& p : parsed) benchmark::DoNotOptimize(vyr::phish::score_phishing(p));
  state.SetItemsProcessed(state.iterations() * kMessages);
}

}  // namespace

// Each benchmark runs its loop once, so each figure is a single pass over the 10,000 messages,
// reported in milliseconds.
BENCHMARK(BM_ParseMessage)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EventScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EventScanOrdinaryMail)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PhishScoreRaw)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PhishScoreParsed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
