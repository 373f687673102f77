// Classification costs on the host:
//  - rules: the rule pass (compile once, then first match) over 10,000 new messages with 200
//    rules: the 25 built-in ones plus 175 stored (100 sender, 50 domain, 25 subject patterns), and
//    a worst case of 200 subject patterns. About one message in four is decided by a rule.
//  - command: ai_classify_now through the dispatcher on a store file of 20,000 messages, 100
//    unlabelled messages per call: store reads, the mailbox check, the rules, the journal claims,
//    the rule pass with the directory's mailbox lookups, the commit with the label writes. The
//    model's part is answered at once (no core, no provider), so the figure is the host's own
//    overhead per 100 messages.
// Median and p99 of each, after warm-up runs.
//   mail_ai_classify [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/ai/assistant_setup.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/mailbox_directory.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "mail-ai/classify/classify_messages.hpp"
#include "mail-ai/classify/hooks_model.hpp"
#include "mail-ai/classify/label_rules.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace vyr;

// Milliseconds elapsed since `t` on the steady clock.
double ms_since(clock_type::time_point t) { return std::chrono::duration<double, std::milli>(clock_type::now() - t).count(); }

// The median is element size/2 and p99 is element min(size-1, size·99/100); with 30 runs these are
// indices 15 and 29. The vector must not be empty.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s runs %zu  median %.3f ms  p99 %.3f ms\n", what, v.size(), v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)]);
}

// With `all_patterns` the list is 200 subject patterns and nothing else. Otherwise it is the seed
// rules plus 175 added ones. Each id is "r-" plus the list size at the time of adding, so in the
// mixed list the ids start after the seed rules.
std::vector<ai::LabelRule> mixed_rules(bool all_patterns) {
  std::vector<ai::LabelRule> rules = all_patterns ? std::vector<ai::LabelRule>{} : ai::seed_label_rules();
  auto add = [&](ai::RuleKind k, std::string v, ai::MailClass c) {
    rules.push_back(ai::LabelRule{"r-" + std::to_string(rules.size()), "", k, std::move(v), c, false, 0});
  };
  if (all_patterns) {
    // No subject that new_mail produces contains "report #", so in this set no pattern matches any
    // message.
    for (int i = 0; i < 200; ++i)
      add(ai::RuleKind::SubjectRegex, "(?i)(weekly|monthly) report #" + std::to_string(i) + "\\b", ai::MailClass::Newsletter);
    return rules;
  }
  // Rule i names sender i at vendor i % 7; new_mail builds exactly those addresses for i % 100.
  for (int i = 0; i < 100; ++i) add(ai::RuleKind::FromAddr, "sender" + std::to_string(i) + "@vendor" + std::to_string(i % 7) + ".example", ai::MailClass::Promotion);
  for (int i = 0; i < 50; ++i) add(ai::RuleKind::FromDomain, "@list" + std::to_string(i) + ".example.org", ai::MailClass::Newsletter);
  for (int i = 0; i < 25; ++i) add(ai::RuleKind::SubjectRegex, "^\\[ticket-" + std::to_string(i) + "\\] .*(resolved|closed)", ai::MailClass::Notification);
  return rules;
}

std::vector<ai::ClassifyItem> new_mail(int n) {
  std::vector<ai::ClassifyItem> out;
  for (int i = 0; i < n; ++i) {
    ai::ClassifyItem m;
    m.id = "m" + std::to_string(i);
    switch (i % 8) {
      case 0: m.from_addr = "Sender " + std::to_string(i % 100) + " <sender" + std::to_string(i % 100) + "@vendor" + std::to_string(i % 100 % 7) + ".example>"; break;
      case 1: m.from_addr = "news@mail.list" + std::to_string(i % 50) + ".example.org"; break;
      default: m.from_addr = "Colleague " + std::to_string(i) + " <person" + std::to_string(i) + "@corp.example>"; break;
    }
    m.subject = i % 16 == 2 ? "[ticket-" + std::to_string(i % 25) + "] printer on floor 3 resolved"
                            : "Re: quarterly planning notes for the platform team, item " + std::to_string(i);
    // Every message carries the same 200-character preview.
    m.preview = std::string(200, 'p');
    out.push_back(std::move(m));
  }
  return out;
}

// Compilation is inside the timed region, so each figure is compile plus one pass over all 10,000
// messages. Three warm-ups are dropped, and `decided` reports the last run.
void bench_rules(int runs) {
  auto items = new_mail(10000);
  for (bool worst : {false, true}) {
    auto rules = mixed_rules(worst);
    std::vector<double> times;
    std::size_t decided = 0;
    for (int r = -3; r < runs; ++r) {
      auto t = clock_type::now();
      auto compiled = ai::compile_label_rules(rules);
      decided = 0;
      for (const auto& m : items) decided += ai::apply_label_rules(compiled, m.id, m.from_addr, m.subject).has_value();
      double ms = ms_since(t);
      if (r >= 0) times.push_back(ms);
    }
    std::printf("%zu rules, %zu of 10000 decided by a rule\n", rules.size(), decided);
    report(worst ? "rule pass (200 patterns)" : "rule pass (mixed 200)", times);
  }
}

// The model's part answered at once: every chunk gets "important" for each of its messages.
class InstantModel final : public ai::ClassifyModel {
 public:
  // A fixed slot, and the host always reports itself installed.
  std::expected<ai::SlotConfig, AiError> summarizer_slot() override { return ai::SlotConfig{"p", "m", "https://p.test", "openai_chat"}; }
  bool host_installed() override { return true; }
  explicit InstantModel(ai::MailAiHooks& hooks) : hooks_(hooks) {}
  // The real directory lookups of the hooks.
  std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) override {
    // Builds a HooksClassifyModel over the same hooks on every call, so the real directory lookups
    // are what gets timed.
    return ai::HooksClassifyModel(hooks_).message_mailboxes(ids);
  }
  // An empty call setup, so no core session or consent work happens.
  std::expected<ai::CallSetup, AiError> begin_chunk(const ai::SlotConfig&, const std::string&, const std::optional<ai::Scope>&) override {
    return ai::CallSetup{};
  }
  // Takes each id after "- id=" up to the next space and answers that id as "important": "- id=m7
  // from ..." yields {"id":"m7","class":"important"}. If no space follows, the id runs to the end
  // of the text; with no ids the answer is {"items":[]}.
  std::expected<std::string, AiError> complete(const ai::CallSetup&, const std::string&, const std::string& data) override {
    std::string items;
    for (std::size_t p = data.find("- id="); p != std::string::npos; p = data.find("- id=", p + 1)) {
      std::size_t e = data.find(' ', p + 5);
      items += (items.empty() ? "" : ",") + std::string(R"({"id":")") + data.substr(p + 5, e - p - 5) + R"(","class":"important"})";
    }
    return R"({"items":[)" + items + "]}";
  }

 private:
  ai::MailAiHooks& hooks_;
};

class BenchHooks final : public ai::MailAiHooks {
 public:
  using MailAiHooks::MailAiHooks;
  // Only the model is replaced; the hooks' own activity log and the system clock stay in the
  // classification.
  Result<ai::ClassifyRun> classify_batch(const std::vector<ai::ClassifyItem>& items, const std::vector<ai::LabelRule>& rules,
                                         const std::optional<ai::Scope>& initiating) override {
    InstantModel model(*this);
    return ai::classify_messages(model, activity_log(), Clock::system(), items, rules, initiating);
  }
};

int bench_command(int runs) {
  // A per-process temporary root holds both the store and the hooks' data, and all of it is
  // removed at the end.
  fs::path root = fs::temp_directory_path() / ("vyr-classify-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string db = (root / "vyr-mail.db").string();
  auto opened = store::open_store(db);
  if (!opened) return 1;
  auto state = std::make_shared<AppState>(std::move(*opened));
  {
    // The store lock is held for the whole setup; insert and commit results are deliberately
    // ignored.
    auto [g, m] = state->store.lock();
    AccountConfig a;
    a.id = "acct-1";
    a.email = "me@corp.example";
    a.imap_host = "imap.corp.example";
    a.smtp_host = "smtp.corp.example";
    (void)store::upsert_account(*g, a);
    (void)store::execute_batch(*g, "INSERT INTO folders (id, account_id, name, path) VALUES ('inbox','acct-1','INBOX','INBOX')");
    auto tx = store::Transaction::begin(*g);
    auto items = new_mail(20000);
    for (std::size_t i = 0; i < items.size(); ++i) {
      char date[32];
      // Months advance every 2,000 messages, days every 80, hours every 60; i = 0 gives
      // 2024-01-01T00:00:00.
      std::snprintf(date, sizeof date, "2024-%02zu-%02zuT%02zu:%02zu:00", 1 + i / 2000 % 12, 1 + i / 80 % 25, i / 60 % 24, i % 60);
      (void)store::execute(*g,
                           "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, from_name, date, preview) "
                           "VALUES (?1,'acct-1','inbox',?2,?3,?4,'N',?5,?6)",
                           {items[i].id, std::int64_t(i + 1), items[i].subject, items[i].from_addr, std::string(date), items[i].preview});
    }
    (void)store::commit_tx(*tx);
    // Only rules not marked built-in are stored, with kind and class written under their stored
    // names.
    for (const auto& r : mixed_rules(false))
      if (!r.builtin)
        (void)store::execute(*g, "INSERT INTO label_rules (id, match_kind, match_value, label) VALUES (?1,?2,?3,?4)",
                             {r.id, std::string(ai::rule_kind_stored_name(r.kind)), r.value, std::string(ai::mail_class_name(r.mail_class))});
  }
  ai::HooksInputs in;
  in.account_origin = "https://account.example.test";
  in.spawn.location = corehost::CoreLocationInputs{};
  in.spawn.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  auto hooks = std::make_shared<BenchHooks>(std::move(in));
  // The mailbox directory reads the same store file as the application state.
  auto directory = std::make_shared<AssistantMailboxes>(std::make_shared<vyr::MailboxDirectory>(db));
  if (auto r = hooks->install_host(ai::HostConfig{root / "data", "bench", directory}); !r) {
    std::fprintf(stderr, "install: %s\n", r.error().to_string().c_str());
    return 1;
  }
  state->assistant = hooks;
  Dispatcher dispatcher;
  dispatcher.manage(state);
  std::vector<double> times;
  // The promise blocks until the handler answers, so asynchronous work is inside the measured
  // time; three warm-up calls are dropped.
  for (int r = -3; r < runs; ++r) {
    std::promise<std::string> answer;
    auto t = clock_type::now();
    dispatcher.invoke_handler("ai_classify_now", InvokePayload{InvokePayload::Kind::Json, R"({"folderId":"inbox"})"},
                              [&](InvokeOutcome o) { answer.set_value(o.text); });
    std::string text = answer.get_future().get();
    double ms = ms_since(t);
    // Each call must classify exactly 100 messages.
    if (text != R"({"ok":true,"data":100})") {
      std::fprintf(stderr, "unexpected answer: %s\n", text.c_str());
      return 1;
    }
    if (r >= 0) times.push_back(ms);
  }
  report("ai_classify_now per 100", times);
  // The hooks are released before their data directory is removed.
  state->assistant.reset();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The runs count defaults to 30.
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  bench_rules(runs);
  // The rule pass runs first, and the program's exit status is the command benchmark's.
  return bench_command(runs);
}
