// The mailbox chat on a generated store of 100,000 messages (hooks built as at start-up):
//  1. a chat round's host overhead: the blocking part of `ai_chat` (read-only connection, mailbox
//     check, store-backed access, the turn with its execution, six tool calls on the store, a draft
//     stored, the events written) with the model's side scripted, so neither provider nor core time
//     is in it;
//     then each tool alone, thread_context also right after another connection commits a new
//     message and a removal (the in-memory search copy takes in the changed rows);
//  2. `ai_chat` dispatch to the first "ai://chat-event" through the real dispatcher: with the model
//     side scripted (first event: the search's tool event), and through the real agent core against
//     an in-process provider whose own handling time is measured and subtracted; the first turn
//     of a new chat object (its core started within the turn) apart; and where a turn through the
//     real core spends its time (core taken or started with session/open, the tool session less
//     the provider's handling, booking, core shutdown, the rest of the host's side).
// The load average is printed beside the figures.
//   mail_ai_chat [--messages N] [--rounds N] [--dir PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/ai/assistant_setup.hpp"
#include "app/ai/chat_bodies.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "bench/common/bench_support.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace fs = std::filesystem;
using namespace vyr;
using Steady = std::chrono::steady_clock;

namespace {

// Run settings; `main` overrides each one from a flag followed by its value.
struct Options {
  std::uint32_t messages = 100000;
  int rounds = 300;
  std::string dir = "/tmp/vyr-chat-bench";
};

// Converts a steady-clock duration to fractional milliseconds, so sub-millisecond figures keep
// their precision.
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// getloadavg returns how many samples it filled, so nothing is printed when it reports failure.
void print_load() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// Sorts its own copy, so after sorting the last element is the maximum; the vector must hold at
// least one sample for that read.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-58s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu)\n", what, bench::sorted_quantile(v, 0.5),
              bench::sorted_quantile(v, 0.99), v.back(), v.size());
}

// ---- the store ----

const char* kWords[] = {"project", "report", "invoice", "meeting", "status", "update", "planner", "budget",
                        "customer", "contract", "delivery", "review", "schedule", "market", "sales", "team",
                        "account", "shipment", "order", "quarter", "release", "design", "hiring", "travel"};

// Squaring a uniform draw favours the front of kWords: u = 0.5 gives 0.25 × 24 = 6, "planner". The
// product stays below 24, and the modulo only guards the index. Each word also gets a suffix from
// 0 to 49, giving tokens such as "budget3".
std::string words(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    if (i) s += ' ';
    s += kWords[static_cast<std::size_t>(u * u * std::size(kWords)) % std::size(kWords)];
    s += std::to_string(rng() % 50);
  }
  return s;
}

// Deletes the database and its -wal/-shm side files first, so no stale journal is replayed into
// the new store. synchronous=OFF and one open transaction per 10,000 inserts keep generation fast.
void build_store(const std::string& path, std::uint32_t count) {
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  store::Connection db = bench::must(store::open_store(path), "open_store");
  bench::must(store::execute_batch(db, "PRAGMA synchronous=OFF"), "pragma");
  AccountConfig a;
  a.id = "acc1";
  a.display_name = "Me";
  a.email = "me@example.com";
  a.imap_host = a.smtp_host = "localhost";
  bench::must(store::upsert_account(db, a), "account");
  bench::must(store::upsert_folder(db, "inbox", "acc1", "INBOX", "INBOX", store::SpecialUse::Inbox, 1, true), "folder");
  // A fixed seed makes every rebuild identical, so the queries and ids used later ("budget3
  // report", m4242, m5000) always hit the same messages.
  std::mt19937_64 rng(11);
  bench::must(store::execute_batch(db, "BEGIN"), "begin");
  for (std::uint32_t n = 0; n < count; ++n) {
    store::NewMessage m;
    m.id = "m" + std::to_string(n);
    m.account_id = "acc1";
    m.folder_id = "inbox";
    m.uid = n + 1;
    // Every fifth message (n = 0, 5, 10, ...) gets a "Re: " subject.
    m.subject = (n % 5 == 0 ? "Re: " : "") + words(rng, 4);
    m.from_addr = "sender" + std::to_string(rng() % 3000) + "@corp" + std::to_string(rng() % 90) + ".example";
    m.from_name = "Sender " + std::to_string(n % 3000);
    char date[32];
    // Month, day, hour and minute cycle on n independently; n = 0 gives 2026-01-01T00:00:00Z, and
    // n = 13 gives 2026-02-14T13:13:00Z.
    std::snprintf(date, sizeof date, "2026-%02u-%02uT%02u:%02u:00Z", 1 + n % 12, 1 + n % 28, n % 24, n % 60);
    m.date = date;
    // Messages whose index is a multiple of seven, starting with m0, stay unread.
    m.seen = n % 7 != 0;
    std::string body = words(rng, 80 + static_cast<int>(rng() % 300));
    // The preview is the body's first 200 characters; the full body goes only into the raw message
    // and the full-text index.
    m.preview = body.substr(0, 200);
    std::string raw = "From: " + m.from_name + " <" + m.from_addr + ">\r\nTo: me@example.com\r\nSubject: " + m.subject +
                      "\r\nDate: " + date + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    m.raw.assign(raw.begin(), raw.end());
    m.size = static_cast<std::int64_t>(raw.size());
    bench::must(store::insert_message(db, m), "insert_message");
    bench::must(store::set_message_to_addr(db, m.id, "me@example.com"), "to");
    bench::must(store::index_message_fts(db, m.id, m.subject, m.from_addr, "me@example.com", body, m.preview), "fts");
    // After the 10,000th, 20,000th, ... insert, the open transaction is committed, a new one
    // begins, and progress goes to stderr.
    if (n % 10000 == 9999) {
      bench::must(store::execute_batch(db, "COMMIT; BEGIN"), "commit");
      std::fprintf(stderr, "\r  generated %u messages", n + 1);
    }
  }
  bench::must(store::execute_batch(db, "COMMIT"), "commit");
  // Folder counters are recomputed once after the bulk load rather than per insert.
  bench::must(store::recount_folder(db, "inbox"), "recount");
  std::fprintf(stderr, "\n");
}

// An existing store is reused only if it opens read-only and holds exactly `count` messages; any
// failure along the way returns false, so the caller rebuilds.
bool store_ready(const std::string& path, std::uint32_t count) {
  if (!fs::exists(path)) return false;
  auto db = store::Connection::open_read_only(path);
  if (!db) return false;
  auto st = store::Statement::prepare(*db, "SELECT count(*) FROM messages");
  if (!st || !st->step().value_or(false)) return false;
  auto n = st->row().i64(0);
  return n && *n == static_cast<std::int64_t>(count);
}

// ---- the application around it ----

class Secrets final : public ai::SecretAccess {
 public:
  // Only "ai.assistant.bench" yields a key; any other name yields an empty optional (no secret,
  // not an error), and `set` discards what it is given.
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) const override {
    if (name == "ai.assistant.bench") return std::optional<std::string>("sk-bench");
    return std::optional<std::string>();
  }
  std::expected<void, std::string> set(std::string_view, std::string_view) const override { return {}; }
};

// Records when the first chat event of the current call arrives.
class TimedApp final : public AppHandle {
 public:
  // Must be called before each invocation; otherwise wait_first would return the timestamp left
  // over from the previous call.
  void arm() {
    std::lock_guard lk(mu_);
    first_.reset();
    events_ = 0;
  }
  // Returns nullopt if no chat event arrives within `limit`.
  std::optional<Steady::time_point> wait_first(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return first_.has_value(); });
    return first_;
  }
  int events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The time is taken before the name check and the lock, so lock contention is not added to the
  // measured latency. Only chat events are counted, and `first_` keeps the earliest one.
  void emit(std::string_view event, std::string) override {
    auto now = Steady::now();
    if (event != kChatEventName) return;
    std::lock_guard lk(mu_);
    ++events_;
    if (!first_) first_ = now;
    cv_.notify_all();
  }
  // The remaining handle members are inert: listen returns 0, the data directory is a path that
  // does not exist, and no call counts as being on the main thread.
  std::uint64_t listen(std::string, EventCallback) override { return 0; }
  void unlisten(std::uint64_t) override {}
  std::expected<fs::path, std::string> app_data_dir() const override { return fs::path("/nonexistent"); }
  void focus_main_window() override {}
  std::expected<std::optional<fs::path>, std::string> save_file_dialog(std::string) override { return std::nullopt; }
  std::expected<void, std::string> open_url(std::string) override { return {}; }
  void notify(std::string, std::string) override {}
  void set_window_icon(std::span<const unsigned char>) override {}
  bool on_main_thread() const override { return false; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Steady::time_point> first_;
  int events_ = 0;
};

// An OpenAI-compatible provider on 127.0.0.1 that answers at once and times its own handling.
struct Provider {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Accumulates the handling time of every request; callers read it before and after a call and
  // take the difference as that call's share.
  std::atomic<std::int64_t> handler_ns{0};
  Provider() {
    // Every completion request gets the same plain "stop" answer with no tool calls.
    server.Post("/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      auto t0 = Steady::now();
      res.set_content(R"({"choices":[{"message":{"content":"Nothing new."},"finish_reason":"stop"}],)"
                      R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})",
                      "application/json");
      // Only building the response is timed, not the socket work or request parsing around it.
      handler_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    });
    // Binds a free port on loopback and serves on its own thread. The constructor spins until the
    // server runs, so origin() is usable as soon as construction returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, and the join only completes after that.
  ~Provider() {
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Builds assistant hooks that spawn the real core binary from VYR_BINARY_DIR/bin/vyr-mail and
// point the assistant slot at `origin` with the "openai_chat" protocol. The whole process exits if
// the hooks are unavailable or the model config is refused.
std::shared_ptr<ai::MailAiHooks> make_hooks(const std::string& store_path, const fs::path& data_dir,
                                            const std::string& origin) {
  AssistantSetup setup;
  setup.account_origin = "https://account.example.test";
  setup.credentials = std::make_shared<Secrets>();
  setup.data_dir = data_dir;
  setup.store_path = store_path;
  setup.spawn.location = corehost::CoreLocationInputs{};
  setup.spawn.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  auto hooks = build_assistant_hooks(setup);
  if (!hooks->is_available()) {
    std::fprintf(stderr, "hooks unavailable\n");
    std::exit(1);
  }
  ai::AiConfig config;
  config.assistant = ai::SlotConfig{"bench", "bench-model", origin, "openai_chat"};
  if (!hooks->set_model_config(config)) std::exit(1);
  return hooks;
}

// The model's side of a round: the calls a turn typically makes, then the reply.
ToolSessionRunner scripted_model(std::vector<std::pair<std::string, json::Value>> calls) {
  // The runner ignores the call setup, tool list, content and budget, and runs each scripted call
  // through the real domain dispatcher in order. The process exits on the first call that does not
  // succeed. The reply's count is the call count plus one, e.g. 7 for six calls.
  return [calls = std::move(calls)](const ai::CallSetup&, const std::vector<ai::ToolSpec>&, const std::string&,
                                    const ai::CompletionBudget&, const corehost::DomainDispatcher& dispatch)
             -> std::expected<ai::CoreReply, AiError> {
    for (const auto& [tool, args] : calls) {
      auto out = dispatch(tool, args);
      if (out.kind != corehost::ToolOutcome::Kind::Succeeded) {
        std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), out.reason.c_str());
        std::exit(1);
      }
    }
    return ai::CoreReply{"Here is what I found.", std::nullopt, calls.size() + 1};
  };
}

// operationId is the only part that varies; callers pass a distinct one for every invocation.
std::string chat_payload(const std::string& op) {
  return json::write(json::Value{{"request", {{"accountId", "acc1"}, {"turn", {{"sessionId", "bench"}, {"operationId", op}, {"userMessage", "anything new?"}}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read in flag/value pairs; unknown flags are skipped, a trailing flag without a
  // value is ignored, and a non-numeric count makes stoul/stoi throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) o.messages = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--rounds")) o.rounds = std::stoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir")) o.dir = argv[i + 1];
  }
  fs::create_directories(o.dir);
  const std::string path = o.dir + "/vyr-mail.db";
  if (!store_ready(path, o.messages)) build_store(path, o.messages);
  // A per-process data directory keeps concurrent runs apart; it is removed at the end of main.
  const fs::path data_dir = fs::path(o.dir) / ("data-" + std::to_string(::getpid()));
  Provider provider;
  auto app = std::make_shared<TimedApp>();

  // 1. Host overhead of a round: search, filtered search, unread summary, read, thread, draft; and
  // the same round without the thread lookup (a search for a rare phrase scans the whole mailbox).
  std::printf("store: %u messages\n", o.messages);
  // One typical round: two searches, the unread summary, a read, a thread lookup and a draft.
  // Index 4 is the thread lookup that the second variant removes.
  std::vector<std::pair<std::string, json::Value>> calls = {
      {"search_mails", {{"query", "budget3 report"}}},
      {"search_mails", {{"query", "from:sender12 subject:review"}}},
      {"unread_summary", json::Value::object()},
      {"read_mail", {{"messageId", "m4242"}}},
      {"thread_context", {{"messageId", "m5000"}}},
      {"draft_reply", {{"messageId", "m4242"}, {"body", "Thanks, noted."}}}};
  for (bool with_thread : {true, false}) {
    auto round_calls = calls;
    if (!with_thread) round_calls.erase(round_calls.begin() + 4);
    // Each variant gets fresh hooks in its own data directory, so the drafts and journal of one do
    // not affect the other.
    auto hooks = make_hooks(path, data_dir / (with_thread ? "1a" : "1b"), provider.origin());
    auto chat = std::make_shared<AssistantChat>(ChatHost{[h = hooks.get()] { return h->call_host(); },
                                                         hooks->draft_store(), &Clock::system(), scripted_model(round_calls)});
    std::vector<double> rounds;
    // Starting at -10 gives ten warm-up rounds that run but are not recorded.
    for (int i = -10; i < o.rounds; ++i) {
      // C++ keeps the sign of `%`, so warm-ups use session ids such as "s--3", while recorded
      // rounds cycle through s-0 to s-6. Operation ids run from op-990 upwards and never repeat.
      ChatTurn turn{"op-" + std::to_string(i + 1000), "anything new?", "s-" + std::to_string(i % 7)};
      auto t0 = Steady::now();
      auto r = chat_blocking_task(path, "acc1", turn, *chat, app);
      auto t1 = Steady::now();
      if (!r) {
        std::fprintf(stderr, "round failed: %s\n", r.error().to_string().c_str());
        return 1;
      }
      if (i >= 0) rounds.push_back(ms(t1 - t0));
    }
    report(with_thread ? "chat round host overhead, 6 tools (provider and core out)"
                       : "chat round host overhead, 5 tools without thread_context", rounds);
  }

  // Each tool alone on the store, and the steps of a turn around the tools.
  {
    auto conn = bench::must(store::Connection::open_read_only(path), "open_read_only");
    auto access = make_store_mail_access(conn, "acc1");
    // `ctx` stores a raw pointer to `tracked`, so `tracked` and `access` must outlive every
    // dispatch below.
    ai::TrackedMailAccess tracked(*access);
    ai::ToolContext ctx;
    ctx.access = &tracked;
    ctx.mailbox_id = "acc1";
    ctx.principal = "bench";
    // The in-memory draft store is used first; it is replaced by the hooks' store further down to
    // time draft_reply's database write separately.
    ctx.drafts = std::make_shared<ai::PendingDraftStore>();
    std::pair<const char*, json::Value> tools[] = {
        {"search_mails", {{"query", "budget3 report"}}},
        {"search_mails", {{"query", "from:sender12 subject:review"}}},
        {"unread_summary", json::Value::object()},
        {"read_mail", {{"messageId", "m4242"}}},
        {"thread_context", {{"messageId", "m5000"}}},
        {"draft_reply", {{"messageId", "m4242"}, {"body", "Thanks, noted."}}},
    };
    for (const auto& [tool, args] : tools) {
      std::vector<double> v;
      // All 50 calls are recorded, so the first, colder call is part of each figure.
      for (int i = 0; i < 50; ++i) {
        auto t0 = Steady::now();
        auto out = ai::dispatch_tool(tool, json::Node<json::Value>(args), ctx);
        v.push_back(ms(Steady::now() - t0));
        if (!out) std::fprintf(stderr, "%s: %s\n", tool, out.error().c_str());
      }
      // The label carries the arguments' JSON cut to 30 characters to tell the two searches apart.
      std::string label = std::string("  tool ") + tool + " " + json::write(args).substr(0, 30);
      report(label.c_str(), v);
    }
    // thread_context after another connection commits what the in-memory search copy holds (a new
    // message of the searched thread, another one removed or restored): the first call takes in
    // the changed rows, the ones after it read the copy as it is.
    {
      auto writer = bench::must(store::Connection::open_read_write(path), "open_read_write");
      const json::Value args{{"messageId", "m5000"}};
      // Index k holds the (k+1)-th thread_context call after each pair of commits.
      std::vector<double> after[3];
      auto subject = bench::must(store::query_one<std::string>(writer, "SELECT subject FROM messages WHERE id = 'm5000'",
                                                              {}, [](const store::Row& r) { return r.text(0); }),
                                 "subject");
      for (int i = 0; i < 30; ++i) {
        const std::string id = "late" + std::to_string(i);
        // The new message takes m5000's subject with "Re: " added, and a uid of 10,000,000 + i
        // that stays clear of the generated uids 1..N.
        bench::must(store::execute(writer,
                                   "INSERT INTO messages (id, account_id, folder_id, uid, subject) "
                                   "VALUES (?1, 'acc1', 'inbox', ?2, ?3)",
                                   {id, std::int64_t{10'000'000 + i}, "Re: " + subject}),
                    "insert");
        // `1 - deleted` flips m1 between 0 and 1, so it is removed on one iteration and restored
        // on the next.
        bench::must(store::execute(writer, "UPDATE messages SET deleted = 1 - deleted WHERE id = 'm1'"), "write");
        for (auto& v : after) {
          auto t0 = Steady::now();
          auto out = ai::dispatch_tool("thread_context", json::Node<json::Value>(args), ctx);
          v.push_back(ms(Steady::now() - t0));
          if (!out) std::fprintf(stderr, "thread_context: %s\n", out.error().c_str());
        }
      }
      report("  tool thread_context, first call after a commit", after[0]);
      report("  tool thread_context, second call after a commit", after[1]);
      report("  tool thread_context, third call", after[2]);
    }
    auto hooks = make_hooks(path, data_dir / "0", provider.origin());
    std::vector<double> scope, begin;
    // Each iteration opens a fresh read-only connection, so the scope figure includes opening it.
    for (int i = 0; i < 50; ++i) {
      auto t0 = Steady::now();
      auto c = bench::must(store::Connection::open_read_only(path), "open");
      (void)check_ai_mailbox_scope(c, "acc1");
      auto t1 = Steady::now();
      // Failures are printed but not fatal, so a failed begin still contributes its time.
      auto call = ai::begin_mailbox_call(hooks->call_host(), ai::ModelSlot::Assistant, hooks->model_config()->assistant, "chat", "acc1");
      auto t2 = Steady::now();
      if (!call) std::fprintf(stderr, "begin: %s\n", call.error().message.c_str());
      scope.push_back(ms(t1 - t0));
      begin.push_back(ms(t2 - t1));
    }
    report("  open read-only + mailbox scope check", scope);
    report("  begin_mailbox_call (execution, consent checks)", begin);
    // From here on drafts go to the hooks' store, which is the database write the next figure
    // measures.
    ctx.drafts = hooks->draft_store();
    std::vector<double> saved;
    for (int i = 0; i < 50; ++i) {
      auto t0 = Steady::now();
      auto out = ai::dispatch_tool("draft_reply", json::Node<json::Value>(tools[5].second), ctx);
      saved.push_back(ms(Steady::now() - t0));
      if (!out) std::fprintf(stderr, "draft: %s\n", out.error().c_str());
    }
    report("  tool draft_reply into the private database", saved);
    // An empty script gives a round that only opens, checks, begins, replies and records, with no
    // tool calls.
    auto chat = std::make_shared<AssistantChat>(ChatHost{[h = hooks.get()] { return h->call_host(); },
                                                         hooks->draft_store(), &Clock::system(), scripted_model({})});
    std::vector<double> empty;
    for (int i = 0; i < 50; ++i) {
      auto t0 = Steady::now();
      (void)chat_blocking_task(path, "acc1", ChatTurn{"e-" + std::to_string(i), "hi", "e"}, *chat, app);
      empty.push_back(ms(Steady::now() - t0));
    }
    report("  a round without tool calls", empty);
  }

  // 2. Dispatch to the first chat event.
  auto state = std::make_shared<AppState>(bench::must(store::open_store(path), "open_store"));
  Dispatcher dispatcher;
  dispatcher.manage(state);
  dispatcher.set_app_handle(app);
  // Runs `count` recorded calls after three warm-ups. Each call arms the event clock, invokes
  // ai_chat, and waits up to 30 s for the first chat event and then for the answer; the process
  // exits unless both arrive and the answer is exactly ok/true. The provider's handling is read
  // after the answer, so all of it during the call is subtracted.
  auto first_event = [&](int count, const char* label, std::atomic<std::int64_t>* provider_ns) {
    std::vector<double> times;
    for (int i = -3; i < count; ++i) {
      app->arm();
      std::int64_t before = provider_ns ? provider_ns->load() : 0;
      std::mutex mu;
      std::condition_variable cv;
      bool answered = false;
      std::string answer;
      auto t0 = Steady::now();
      dispatcher.invoke_handler("ai_chat", InvokePayload{InvokePayload::Kind::Json, chat_payload("d-" + std::string(label) + std::to_string(i))},
                                [&](InvokeOutcome out) {
                                  std::lock_guard lk(mu);
                                  answered = true;
                                  answer = out.text;
                                  cv.notify_all();
                                });
      auto first = app->wait_first(std::chrono::seconds(30));
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return answered; });
      }
      if (!first || answer != R"({"ok":true,"data":true})") {
        std::fprintf(stderr, "%s: no event or failed answer: %s\n", label, answer.c_str());
        std::exit(1);
      }
      double provider_ms = provider_ns ? static_cast<double>(provider_ns->load() - before) / 1e6 : 0;
      if (i >= 0) times.push_back(ms(*first - t0) - provider_ms);
    }
    return times;
  };
  {
    // These hooks get a chat whose model side runs a single search, which is what makes the
    // search's tool event the first chat event.
    auto hooks = make_hooks(path, data_dir / "2", provider.origin());
    hooks->set_chat(std::make_shared<AssistantChat>(
        ChatHost{[h = hooks.get()] { return h->call_host(); }, hooks->draft_store(), &Clock::system(),
                 scripted_model({{"search_mails", {{"query", "budget3 report"}}}})}));
    state->assistant = hooks;
    report("ai_chat dispatch to first chat-event, model scripted", first_event(o.rounds, "s", nullptr));
  }
  print_load();
  {
    // Unlike the scripted case, no chat is set on these hooks.
    auto hooks = make_hooks(path, data_dir / "3", provider.origin());
    state->assistant = hooks;
    // The provider's own handling time is read around each call and subtracted.
    report("ai_chat dispatch to first chat-event, real core (provider out)", first_event(60, "c", &provider.handler_ns));
  }
  {
    // A new chat object's first turn starts its core within the turn.
    std::vector<double> cold;
    // Each of the ten runs builds fresh hooks in its own directory, and there is no warm-up, so
    // every sample is a first turn.
    for (int i = 0; i < 10; ++i) {
      auto hooks = make_hooks(path, data_dir / ("5-" + std::to_string(i)), provider.origin());
      state->assistant = hooks;
      app->arm();
      std::int64_t before = provider.handler_ns.load();
      std::mutex mu;
      std::condition_variable cv;
      bool answered = false;
      auto t0 = Steady::now();
      dispatcher.invoke_handler("ai_chat", InvokePayload{InvokePayload::Kind::Json, chat_payload("cold-" + std::to_string(i))},
                                [&](InvokeOutcome) {
                                  std::lock_guard lk(mu);
                                  answered = true;
                                  cv.notify_all();
                                });
      auto first = app->wait_first(std::chrono::seconds(30));
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return answered; });
      }
      if (!first) return 1;
      // Subtracts the provider time that accrued between the call and the answer, as first_event
      // does.
      cold.push_back(ms(*first - t0) - static_cast<double>(provider.handler_ns.load() - before) / 1e6);
    }
    report("  first turn of a new chat object (core started in the turn)", cold);
  }
  {
    // Where a real-core turn spends its time: the tool session run step by step as
    // ai::run_tool_session does, each step timed.
    struct Phases {
      std::vector<double> open, session, booking, shutdown;
    } ph;
    std::atomic<std::int64_t>* provider_ns = &provider.handler_ns;
    // Replaces the session runner with one that opens the core session, runs tool/session, books
    // the outcome and closes the session, timing each step. Provider time is measured only around
    // the tool/session request.
    ToolSessionRunner timed = [&ph, provider_ns](const ai::CallSetup& call, const std::vector<ai::ToolSpec>& tools,
                                                 const std::string& content, const ai::CompletionBudget& budget,
                                                 const corehost::DomainDispatcher& dispatch)
        -> std::expected<ai::CoreReply, AiError> {
      auto t0 = Steady::now();
      auto session = ai::open_core_session(call, tools, 8);
      auto t1 = Steady::now();
      // An early return here records no phase samples for that turn, so the phase vectors can end
      // up shorter than the whole-turn one.
      if (!session) return std::unexpected(session.error());
      std::int64_t before = provider_ns->load();
      auto result = session->connection->request("tool/session", ai::completion_params(*session, "mail_data", content, budget), dispatch);
      auto t2 = Steady::now();
      double provider_ms = static_cast<double>(provider_ns->load() - before) / 1e6;
      // A successful result is parsed as a reply; a failed request is parsed as a core error;
      // either becomes the outcome handed to booking.
      std::expected<ai::CoreReply, ai::CoreCallError> outcome =
          result ? std::expected<ai::CoreReply, ai::CoreCallError>(ai::parse_core_reply(*result))
                 : std::expected<ai::CoreReply, ai::CoreCallError>(std::unexpected(ai::parse_core_error(result.error())));
      // The booked result is what the turn returns, so booking happens before the session closes.
      auto recorded = ai::record_call_outcome(call, std::move(outcome));
      auto t3 = Steady::now();
      ai::close_core_session(std::move(*session));
      auto t4 = Steady::now();
      ph.open.push_back(ms(t1 - t0));
      ph.session.push_back(ms(t2 - t1) - provider_ms);
      ph.booking.push_back(ms(t3 - t2));
      ph.shutdown.push_back(ms(t4 - t3));
      return recorded;
    };
    auto hooks = make_hooks(path, data_dir / "6", provider.origin());
    hooks->set_chat(std::make_shared<AssistantChat>(
        ChatHost{[h = hooks.get()] { return h->call_host(); }, hooks->draft_store(), &Clock::system(), timed}));
    state->assistant = hooks;
    auto whole = first_event(60, "p", &provider.handler_ns);
    // The runner also runs during first_event's three warm-ups, so their three phase samples are
    // dropped to match the recorded turns.
    auto drop = [](std::vector<double> v) { return std::vector<double>(v.begin() + 3, v.end()); };
    report("  turn through the real core, step by step: first chat-event", whole);
    report("    core taken (or started) + session/open", drop(ph.open));
    report("    tool/session (provider's handling out)", drop(ph.session));
    report("    audit booked on the journal", drop(ph.booking));
    report("    core shutdown and reaped", drop(ph.shutdown));
  }
  {
    // The task history the panel rereads after every turn: ai_execution_facts is a synchronous
    // command (it runs on the window's main thread), so its time is time the window cannot draw.
    std::vector<double> t;
    std::size_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
      std::string answer;
      auto t0 = Steady::now();
      // No wait follows the call, so the time assumes the handler answers before invoke_handler
      // returns; `answer` comes from that callback.
      dispatcher.invoke_handler("ai_execution_facts", InvokePayload{InvokePayload::Kind::Json, R"({"accountId":"acc1"})"},
                                [&](InvokeOutcome out) { answer = out.text; });
      t.push_back(ms(Steady::now() - t0));
      // The byte count shown is that of the last answer.
      bytes = answer.size();
    }
    std::string label = "ai_execution_facts after these turns (" + std::to_string(bytes) + " bytes answered)";
    report(label.c_str(), t);
  }
  print_load();
  // The hooks are released before their data directory is removed; the error_code overload keeps
  // remove_all from throwing.
  state->assistant = nullptr;
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  return 0;
}
