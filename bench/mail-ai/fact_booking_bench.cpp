// Booking one provider request in the execution journal as the transport worker does: a durable
// dispatch, then its outcome, in a journal already holding 100,000 facts of the same principal.
// Median and p99 per call and per pair, on the folder given (default /tmp; pass /dev/shm for a
// memory file system to see the cost of the disk's flushes apart).
//   mail_ai_fact_booking [folder] [pairs]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mail-ai/journal/execution_journal.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
double us(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

vyr::ai::FactRecord fact(const std::string& ref) {
  vyr::ai::FactRecord f;
  f.request_ref = ref;
  f.kind = "model";
  f.authorization = "managed";
  f.principal = "user@example.com";
  f.environment = "production";
  f.resource = "mailbox:acc-1";
  f.epoch = 1;
  f.operation = "chat";
  f.session_id = "3f2b1c0d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  f.request_hash = std::string(64, 'a');
  f.idempotency_uuid = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  f.attempt = 1;
  return f;
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %8.1f us   p99 %8.1f us   max %8.1f us\n", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  int pairs = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string tmpl = base + "/vyr-journal-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto file = dir / "production.sqlite";
  auto journal = vyr::ai::ExecutionJournal::open(file);
  if (!journal) return 1;

  // 100,000 facts already booked (completed), written in one transaction for speed.
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ai_execution_facts VALUES (?1,?2,?3,?4)", -1, &st, nullptr);
    for (int i = 0; i < 100000; ++i) {
      auto f = fact("seed-" + std::to_string(i));
      f.state = vyr::ai::FactState::Completed;
      f.http_status = 200;
      f.prompt_tokens = 1200;
      f.completion_tokens = 300;
      std::string text = f.to_stored_json();
      sqlite3_bind_text(st, 1, f.principal.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, f.resource.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, f.request_ref.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  std::vector<double> dispatch, outcome, pair;
  for (int i = 0; i < pairs; ++i) {
    auto f = fact("req-" + std::to_string(i));
    auto t0 = clock_type::now();
    if (!(*journal)->begin_dispatch(f)) return 1;
    auto t1 = clock_type::now();
    f.state = vyr::ai::FactState::ResponseReceived;
    f.http_status = 200;
    f.prompt_tokens = 1200;
    f.completion_tokens = 300;
    if (!(*journal)->record_outcome(f)) return 1;
    auto t2 = clock_type::now();
    dispatch.push_back(us(t1 - t0));
    outcome.push_back(us(t2 - t1));
    pair.push_back(us(t2 - t0));
  }
  std::printf("journal on %s, 100000 facts before, %d pairs\n", base.c_str(), pairs);
  report("begin_dispatch", dispatch);
  report("record_outcome", outcome);
  report("dispatch + outcome", pair);
  std::filesystem::remove_all(dir);
  return 0;
}
