// The assistant host's cost around provider requests of the agent core:
//  1. per provider round, the host's callback handling (checks, booking, worker thread, the HTTP
//     exchange on loopback, the booked outcome, the relayed answer) in a 16-round tool session
//     through the real core against an in-process provider (its own handling is near zero);
//  2. the whole tool session: host and core time around the provider (the provider's time inside
//     its handler is measured and subtracted), with and without the core's start and shutdown;
//  3. relay throughput of a provider's server-sent event stream: the worker reading an SSE reply
//     and handing it on, and the HTTPS transport's streamed chunks.
//   mail_ai_host_relay [sessions]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "mail-ai/callbacks/core_callbacks.hpp"
#include "mail-ai/callbacks/transport_worker.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "libs/mail-core/network/http_request.hpp"
#include "mail-ai/transport/http_transport.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using vyr::json::Value;
double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, p99, max;
};
// Works like a median/p99 pair with v.back() added as the maximum. It needs a non-empty vector.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// The installed host gets an authority that reports no eligible mailboxes.
class Mailboxes final : public vyr::ai::MailboxAuthority {
 public:
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override { return std::vector<std::string>{}; }
};

// A provider on 127.0.0.1 answering from a script, timing its own handling.
struct Provider {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards script and next, which the server's handler threads read while main refills them
  // between phases.
  std::mutex mu;
  std::vector<std::string> script;
  std::size_t next = 0;
  std::string content_type = "application/json";
  // Atomic because handler threads add to it while run_sessions resets and reads it on the main
  // thread.
  std::atomic<std::int64_t> handler_ns{0};
  Provider() {
    for (const char* path : {"/chat/completions", "/responses", "/messages"})
      server.Post(path, [this](const httplib::Request&, httplib::Response& res) {
        auto t0 = clock_type::now();
        std::string body;
        {
          std::lock_guard lk(mu);
          // Once the script is used up, every request is answered with "{}".
          body = next < script.size() ? script[next++] : std::string("{}");
        }
        res.set_content(body, content_type.c_str());
        // Only the span from entering the handler to set_content is added up. run_sessions
        // subtracts this time so the provider's own work does not count as host cost.
        handler_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
      });
    // Binds a free port on loopback; origin() builds every request URL from this port.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, so the join can finish.
  ~Provider() {
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Builds a chat-completions reply with one search_mails tool call, whose arguments are a JSON
// string. Example: i = 3 gives id "c3" and arguments {"query":"q3"}.
std::string tool_call(int i) {
  Value args{{"query", "q" + std::to_string(i)}};
  return Value{{"choices",
                {{{"message", {{"content", nullptr},
                               {"tool_calls", {{{"id", "c" + std::to_string(i)}, {"type", "function"},
                                                {"function", {{"name", "search_mails"}, {"arguments", args.dump()}}}}}}}},
                  {"finish_reason", "tool_calls"}}}}}
      .dump();
}

// A byok job for the provider with its fact (not yet booked).
vyr::corehost::TransportJob bench_job(const std::shared_ptr<vyr::ai::Execution>& execution,
                                      const std::shared_ptr<vyr::ai::ExecutionJournal>& journal, const Provider& provider,
                                      std::string reference, std::string mode, std::string body) {
  vyr::corehost::TransportJob job;
  const auto& scope = execution->scope();
  // The binding and the fact take principal, environment, resource and epoch from the execution's
  // scope, so the booked fact matches the execution it belongs to.
  job.binding = vyr::corehost::CoreBinding{scope, "chat", journal, nullptr, execution};
  job.fact.request_ref = std::move(reference);
  job.fact.kind = "model";
  job.fact.authorization = "byok";
  job.fact.principal = scope.principal;
  job.fact.environment = scope.environment;
  job.fact.resource = scope.resource;
  job.fact.epoch = scope.epoch;
  job.fact.request_hash = std::string(64, 'a');
  job.fact.attempt = 1;
  job.host_context.authorization = "byok";
  job.host_context.pinned_origin = provider.origin();
  job.host_context.provider_key = "sk-bench";
  job.path = "/chat/completions";
  job.response_mode = std::move(mode);
  job.body = std::move(body);
  // The idempotency key reuses the request reference, so each job's reference must be unique
  // within the journal.
  job.idempotency_key = job.fact.request_ref;
  job.pending_answer = Value{{"outcome", "pending_unknown"}};
  job.transport_slot = std::make_shared<vyr::MarkedMutex<std::optional<std::string>>>();
  job.headers = {{"Content-Type", "application/json"}};
  // 300000 ms is five minutes, far beyond any loopback round.
  job.timeout_ms = 300000;
  return job;
}

constexpr int kRounds = 16;  // the core's cap on tool rounds per session

// Sessions 1 and 2 with the journal in `parent` (a disk folder: every booking is a synced commit;
// a memory file system: the host's own cost without the disk).
int run_sessions(const char* parent, int sessions, Provider& provider) {
  std::string tmpl = std::string(parent) + "/vyr-relay-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  // Every session in this call shares one journal and one installed host; only the execution is
  // new per session.
  auto journal = *vyr::ai::ExecutionJournal::open(dir / "bench.sqlite");
  vyr::ai::HostState host;
  host.install(vyr::ai::InstalledHost{"bench", *journal->installation_id(), journal, std::make_shared<Mailboxes>()});
  std::printf("journal in %s\n", parent);

  std::vector<double> transport_rounds, tool_rounds, in_session, whole_call;
  for (int s = 0; s < sessions; ++s) {
    {
      std::lock_guard lk(provider.mu);
      provider.script.clear();
      provider.next = 0;
      // Fifteen tool-call replies (i = 1..15) followed by one stop reply make 16 scripted answers,
      // matching the tool_rounds check below.
      for (int i = 1; i < kRounds; ++i) provider.script.push_back(tool_call(i));
      provider.script.push_back(R"({"choices":[{"message":{"content":"Done."},"finish_reason":"stop"}]})");
    }
    // Reset per session, so provider_ms covers only this session's requests.
    provider.handler_ns = 0;
    auto execution = *vyr::ai::register_execution(host, vyr::ai::ExecutionRequest{"operation:bench-" + std::to_string(s), {}, false, std::nullopt});
    vyr::ai::CallSetup call;
    call.host_context.authorization = "byok";
    call.host_context.pinned_origin = provider.origin();
    call.host_context.provider_key = "sk-bench";
    call.wire = {"openai_chat", "bench-model", "json"};
    call.execution = execution;
    call.scope = execution->scope();
    call.operation = "chat";
    call.fact_store = journal;
    call.spawn.location = vyr::corehost::CoreLocationInputs{};
    call.spawn.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
    std::vector<vyr::ai::ToolSpec> tools = {{"search_mails", "Search the mailbox by keyword/date filters; returns a summary list.",
                                             Value{{"type", "object"}, {"additionalProperties", false},
                                                   {"properties", {{"query", {{"type", "string"}}}}}}}};
    // Taken before open_core_session, so whole_call includes the core's start and the shutdown in
    // close_core_session.
    auto t_call = clock_type::now();
    auto session = vyr::ai::open_core_session(call, tools, kRounds);
    if (!session) {
      std::fprintf(stderr, "open failed: %s\n", session.error().message.c_str());
      return 1;
    }
    // Wraps the stock handler and times each callback. Transport sends go to transport_rounds and
    // every other method goes to tool_rounds.
    session->connection->set_callback_handler(
        [&](vyr::corehost::CoreConnection& c, const Value& frame, const vyr::corehost::DomainDispatcher& d) {
          auto t0 = clock_type::now();
          vyr::corehost::handle_core_callback(c, frame, d);
          double took = ms(clock_type::now() - t0);
          (frame.value("method", "") == "product/transport@send" ? transport_rounds : tool_rounds).push_back(took);
        });
    // Every tool call succeeds at once with an empty item list, so tool_rounds measures only host
    // handling.
    vyr::corehost::DomainDispatcher dispatcher = [](const std::string&, const Value&) {
      return vyr::corehost::ToolOutcome{vyr::corehost::ToolOutcome::Kind::Succeeded, Value{{"items", Value::array()}}, ""};
    };
    auto t0 = clock_type::now();
    auto result = session->connection->request(
        "tool/session", vyr::ai::completion_params(*session, "mail_data", "find", vyr::ai::kToolSessionBudget), dispatcher);
    double session_ms = ms(clock_type::now() - t0);
    // A failed request, or a session that ran a round count other than kRounds, stops the bench.
    if (!result || (*result)["tool_rounds"] != kRounds) {
      std::fprintf(stderr, "session failed: %s\n", result ? result->dump().c_str() : result.error().c_str());
      return 1;
    }
    auto recorded = vyr::ai::record_call_outcome(call, vyr::ai::parse_core_reply(*result));
    vyr::ai::close_core_session(std::move(*session));
    // Read after close, so every provider request of the session has been counted.
    double provider_ms = static_cast<double>(provider.handler_ns.load()) / 1e6;
    if (!recorded) return 1;
    // For example, a 40 ms session with 6 ms spent in the provider's handler records 34 ms.
    in_session.push_back(session_ms - provider_ms);
    whole_call.push_back(ms(clock_type::now() - t_call) - provider_ms);
  }
  auto p = figures(transport_rounds);
  std::printf("provider round, host handling (%zu rounds)   median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n",
              transport_rounds.size(), p.median, p.p99, p.max);
  auto t = figures(tool_rounds);
  std::printf("tool dispatch, host handling (%zu calls)     median %7.3f ms  p99 %7.3f ms\n", tool_rounds.size(), t.median, t.p99);
  auto s = figures(in_session);
  std::printf("%d-round tool session, host+core in session  median %7.3f ms  p99 %7.3f ms  (%.3f ms per round)\n", kRounds,
              s.median, s.p99, s.median / kRounds);
  auto w = figures(whole_call);
  std::printf("%d-round tool session incl. core start/stop   median %7.3f ms  p99 %7.3f ms\n", kRounds, w.median, w.p99);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
  Provider provider;
  {
    // The bare exchange the worker makes: a fresh loopback connection and one small POST.
    std::vector<double> bare;
    {
      std::lock_guard lk(provider.mu);
      // Exactly one scripted answer for each of the 300 posts below.
      provider.script.assign(300, R"({"choices":[{"message":{"content":"x"}}]})");
      provider.next = 0;
    }
    for (int i = 0; i < 300; ++i) {
      vyr::net::HttpRequest r;
      r.method = vyr::net::HttpRequest::Method::Post;
      r.url = provider.origin() + "/chat/completions";
      r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}};
      r.body = "{}";
      auto t0 = clock_type::now();
      // A fresh vyr::net request each time, matching the worker's new connection per provider
      // round.
      if (!vyr::net::perform(r)) return 1;
      bare.push_back(ms(clock_type::now() - t0));
    }
    auto b = figures(bare);
    std::printf("bare loopback POST, fresh connection          median %7.3f ms  p99 %7.3f ms\n", b.median, b.p99);
    // What the machine charges for a new thread that wakes its waiter (each provider round
    // starts one worker thread): on an idle machine tens of microseconds, more under load.
    std::vector<double> wake;
    for (int i = 0; i < 300; ++i) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      auto t0 = clock_type::now();
      // The flag is set under the lock, and the wait checks it. A notify that comes before the
      // wait is therefore not lost.
      std::thread t([&] {
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
      });
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return done; });
      }
      wake.push_back(ms(clock_type::now() - t0));
      t.join();
    }
    auto w = figures(wake);
    std::printf("thread start and wake-up (machine baseline)   median %7.3f ms  p99 %7.3f ms\n", w.median, w.p99);
  }
  {
    // The worker alone on this thread (journal in memory-backed /dev/shm when present): checks,
    // booking twice, one exchange.
    std::string shm = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = shm + "/vyr-relay-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto journal = *vyr::ai::ExecutionJournal::open(dir / "bench.sqlite");
    vyr::ai::HostState host;
    host.install(vyr::ai::InstalledHost{"bench", *journal->installation_id(), journal, std::make_shared<Mailboxes>()});
    auto execution = *vyr::ai::register_execution(host, vyr::ai::ExecutionRequest{"operation:w", {}, false, std::nullopt});
    {
      std::lock_guard lk(provider.mu);
      provider.script.assign(300, R"({"choices":[{"message":{"content":"x"}}]})");
      provider.next = 0;
    }
    std::vector<double> worker;
    for (int i = 0; i < 300; ++i) {
      // A request body the size of a chat round's (tools and history).
      auto job = bench_job(execution, journal, provider, "w-" + std::to_string(i), "json",
                           Value{{"model", "bench-model"}, {"messages", std::string(6000, 'm')}}.dump());
      auto channel = std::make_shared<vyr::corehost::AnswerChannel>();
      job.reply_to = channel;
      // The timed span includes begin_dispatch, so it covers both bookings as well as the
      // exchange.
      auto t0 = clock_type::now();
      (void)journal->begin_dispatch(job.fact);
      vyr::corehost::run_transport_worker(std::move(job));
      worker.push_back(ms(clock_type::now() - t0));
    }
    auto w = figures(worker);
    std::printf("worker on this thread, booking in %-9s   median %7.3f ms  p99 %7.3f ms\n", shm.c_str(), w.median, w.p99);
    std::filesystem::remove_all(dir);
  }
  // The /tmp run books through the disk; the /dev/shm run, where present, shows the host's cost
  // without disk flushes.
  if (run_sessions("/tmp", sessions, provider) != 0) return 1;
  if (std::filesystem::is_directory("/dev/shm") && run_sessions("/dev/shm", sessions, provider) != 0) return 1;
  char tmpl[] = "/tmp/vyr-relay-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto journal = *vyr::ai::ExecutionJournal::open(dir / "bench.sqlite");
  vyr::ai::HostState host;
  host.install(vyr::ai::InstalledHost{"bench", *journal->installation_id(), journal, std::make_shared<Mailboxes>()});

  // 3. SSE relay: the worker reads a 16 MiB-bounded event stream and hands it on whole.
  std::string sse;
  // Whole events are appended until the stream reaches 12 MiB (12,582,912 bytes), which stays
  // under the 16 MiB bound.
  while (sse.size() < 12u * 1024 * 1024)
    sse += R"(data: {"choices":[{"delta":{"content":"Lorem ipsum dolor sit amet, consectetur adipiscing elit "}}]})" "\n\n";
  {
    std::lock_guard lk(provider.mu);
    // Fifty copies cover the 10 worker runs and the 10 streaming runs that follow.
    provider.script.assign(50, sse);
    provider.next = 0;
    // Changed under the lock; from here on every reply is served as an event stream.
    provider.content_type = "text/event-stream";
  }
  auto execution = *vyr::ai::register_execution(host, vyr::ai::ExecutionRequest{"operation:sse", {}, false, std::nullopt});
  std::vector<double> mbps;
  for (int i = 0; i < 10; ++i) {
    auto job = bench_job(execution, journal, provider, "sse-" + std::to_string(i), "sse", "{}");
    (void)journal->begin_dispatch(job.fact);
    auto channel = std::make_shared<vyr::corehost::AnswerChannel>();
    job.reply_to = channel;
    auto t0 = clock_type::now();
    vyr::corehost::run_transport_worker(std::move(job));
    Value answer;
    // A zero timeout is enough, because run_transport_worker ran on this thread and has already
    // delivered its answer.
    channel->receive(std::chrono::milliseconds(0), answer);
    // The relay ends with the answer frame written for the core.
    std::string frame = vyr::json::write(Value{{"id", 1}, {"result", answer}});
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    // The relayed body must be as long as the stream sent, or the bench exits; a cut stream cannot
    // pass as fast.
    if (answer["response"]["body"].get_ref<const std::string&>().size() != sse.size()) return 1;
    // Decimal megabytes: for example, 12.58 MB relayed in 0.05 s records about 251.7 MB/s.
    mbps.push_back(static_cast<double>(sse.size()) / 1e6 / secs);
  }
  auto m = figures(mbps);
  std::printf("SSE relay through the worker (%.1f MB)        median %7.1f MB/s  worst %7.1f MB/s\n", sse.size() / 1e6, m.median,
              *std::min_element(mbps.begin(), mbps.end()));

  auto transport = vyr::ai::make_http_transport({}, {});
  std::vector<double> stream_mbps;
  for (int i = 0; i < 10; ++i) {
    auto t0 = clock_type::now();
    // Sends empty headers and an empty JSON object. The loop ends when next() yields nothing and
    // counts only the chunks that hold a value.
    auto rx = transport->post_streaming(provider.origin() + "/chat/completions", {}, Value::object());
    if (!rx) return 1;
    std::size_t n = 0;
    while (auto item = rx->next())
      if (*item) n += (*item)->size();
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    stream_mbps.push_back(static_cast<double>(n) / 1e6 / secs);
  }
  auto st = figures(stream_mbps);
  std::printf("SSE stream through the HTTPS transport          median %7.1f MB/s  worst %7.1f MB/s\n", st.median,
              *std::min_element(stream_mbps.begin(), stream_mbps.end()));
  // The journal's folder goes last, after both SSE loops have stopped using it.
  std::filesystem::remove_all(dir);
  return 0;
}
