// Host overhead of one assistant draft send, the network send excluded: confirmation, human
// approval, binding with its durable dispatch fact, and booking the outcome (which deletes the
// draft), over a real journal and draft store that already hold a year of sends.
//
//   bench_ai_send --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/journal/execution_journal.hpp"

namespace vyr::ai {
namespace {

namespace fs = std::filesystem;

// Reports a fixed set of three eligible mailboxes, including the draft's "acct-1", and never
// fails.
class Mailboxes final : public MailboxAuthority {
 public:
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override {
    return std::vector<std::string>{"acct-1", "acct-2", "center:c1"};
  }
};

struct Host {
  fs::path dir;
  std::unique_ptr<MailAiHooks> hooks;
  std::shared_ptr<ExecutionJournal> journal;

  explicit Host(int earlier_sends) {
    std::random_device rd;
    // A random suffix gives each run its own directory under the system temporary path.
    dir = fs::temp_directory_path() / ("vyr-bench-send-" + std::to_string(rd()));
    fs::create_directories(dir);
    HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = make_http_transport({}, {});
    hooks = std::make_unique<MailAiHooks>(std::move(in));
    // The journal and the draft store open the same database file in the same directory.
    journal = *ExecutionJournal::open(dir, "bench.sqlite");
    (void)open_draft_store(*hooks->draft_store(), dir, "bench.sqlite");
    // The host is installed with the journal's own installation id and the mailbox list above,
    // before any draft is confirmed.
    hooks->host().install(InstalledHost{"bench", *journal->installation_id(), journal, std::make_shared<Mailboxes>()});
    {
      // The inner block holds the session lock only while the signed-in account is written, and
      // releases it before the earlier sends begin.
      auto [s, marked] = hooks->host().session()->lock();
      *s = AccountSession{"access", "refresh", "device", "user-1", "me@vyr.test"};
    }
    // Earlier sends of the same mailbox: the confirmation reads them all.
    for (int i = 0; i < earlier_sends; ++i) send_one(draft(), nullptr);
  }
  // Hooks go first, then the journal, and only then are the directory's files removed. Errors from
  // the removal are ignored.
  ~Host() {
    hooks.reset();
    journal.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  SendRequest draft() {
    DraftFields f;
    f.in_reply_to = "<orig@dest.example>";
    f.to = "ann@dest.example";
    f.subject = "Re: 下周的报价与交付时间";
    f.body = std::string(1800, 'x') + "\n谢谢，祝好。";
    f.quoted = std::string(4000, 'q');
    f.account_id = "acct-1";
    f.created_at = 1700000000000;
    f.locked_to = f.to;
    // Each call saves a new draft, so every timed send books and deletes a draft of its own.
    auto d = hooks->draft_store()->save("me@vyr.test", f);
    SendRequest r;
    r.draft_id = d->view.id;
    r.account_id = f.account_id;
    r.to = f.to;
    r.subject = f.subject;
    r.body = f.body;
    r.human_approved = true;
    return r;
  }

  // Confirmation, approval, binding, booking. False on any refusal.
  bool send_one(SendRequest r, double* seconds) {
    auto start = std::chrono::steady_clock::now();
    auto token = hooks->confirm_draft(r);
    if (!token) return false;
    r.confirmation_token = *token;
    auto decision = hooks->approve_send(r);
    if (!decision || decision->kind != SendDecision::Kind::Approved) return false;
    auto bound = hooks->send_draft(r);
    if (!bound) return false;
    if (!hooks->dispatched_draft(*bound, DeliveryOutcome::Sent)) return false;
    // Time is recorded only when all four steps succeed.
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
  }
};

void BM_SendRoadHostOverhead(benchmark::State& state) {
  // The argument is the number of earlier sends already journaled before timing starts: 0 or 2000.
  Host host(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Saving the draft is excluded from the measurement. With manual time, only the seconds
    // returned by send_one count.
    state.PauseTiming();
    SendRequest r = host.draft();
    state.ResumeTiming();
    double seconds = 0;
    if (!host.send_one(std::move(r), &seconds)) {
      state.SkipWithError("send refused");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SendRoadHostOverhead)->Arg(0)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(300)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vyr::ai

BENCHMARK_MAIN();
