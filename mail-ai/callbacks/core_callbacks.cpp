/*
 * Answers the callback frames the core sends on a connection: transport sends and tool dispatches.
 * Both check the request's scope and session against the connection's binding and journal a
 * dispatched fact before acting. Whenever they refuse or cannot confirm, they answer
 * "pending_unknown" with the request's reference. A tool call runs the domain dispatcher inline,
 * under the execution gate lock when there is an execution, and records its outcome. A transport
 * send goes to a worker thread from a reusable pool, and the caller waits on an answer channel for
 * an answer, a close or a cancel. Every reply carries the frame's id and echoes any "callback"
 * member.
 */
#include "mail-ai/callbacks/core_callbacks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "mail-ai/callbacks/transport_worker.hpp"
#include "mail-ai/corehost/core_pairing.hpp"
#include "mail-ai/journal/facts.hpp"

namespace vyr::corehost {

namespace {

// A static null, so `member` can return a reference for absent members and non-objects.
const json::Value kNull = nullptr;

const json::Value& member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

std::string text_or_empty(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

json::Value unconfirmed(const json::Value& request_ref) {
  return json::Value{{"outcome", "pending_unknown"}, {"request_ref", request_ref}};
}

std::optional<std::string> session_id_of(const CoreBinding& binding) {
  if (!binding.session_slot) return std::nullopt;
  auto [guard, marked] = binding.session_slot->lock();
  // A marked slot lock is treated like having no session.
  if (marked) return std::nullopt;
  return *guard;
}

// params.scope (or tag) equals the binding's scope, and the session id matches the slot.
bool same_scope_and_session(const json::Value& scope_value, const json::Value& session_value, const CoreBinding& binding,
                            const std::optional<std::string>& session) {
  // An unreadable scope refuses.
  auto scope = ai::Scope::from_json(scope_value);
  if (!scope || !(*scope == binding.scope)) return false;
  // A string session id must equal the slot's. Any other value, absent or null, matches only when
  // there is no session: slot "s1" with no session_id fails.
  if (session_value.is_string()) return session && *session == session_value.get_ref<const std::string&>();
  return !session;
}

ai::FactRecord base_fact(const CoreBinding& binding, const std::optional<std::string>& session) {
  ai::FactRecord f;
  f.principal = binding.scope.principal;
  f.environment = binding.scope.environment;
  f.resource = binding.scope.resource;
  f.epoch = binding.scope.epoch;
  // No session gives an empty session id.
  f.session_id = session.value_or("");
  f.state = ai::FactState::Dispatched;
  return f;
}

json::Value tool_answer(const ToolOutcome& outcome, const json::Value& request_ref) {
  switch (outcome.kind) {
    case ToolOutcome::Kind::Succeeded: return json::Value{{"outcome", "succeeded"}, {"result", outcome.result}};
    case ToolOutcome::Kind::Failed: return json::Value{{"outcome", "failed"}, {"reason", outcome.reason}};
    case ToolOutcome::Kind::Denied: return json::Value{{"outcome", "denied"}};
    case ToolOutcome::Kind::Unconfirmed: break;
  }
  return unconfirmed(request_ref);
}

ai::FactState tool_state(ToolOutcome::Kind kind) {
  switch (kind) {
    case ToolOutcome::Kind::Succeeded: return ai::FactState::Succeeded;
    case ToolOutcome::Kind::Failed: return ai::FactState::Failed;
    // A denied call is journaled as Rejected.
    case ToolOutcome::Kind::Denied: return ai::FactState::Rejected;
    case ToolOutcome::Kind::Unconfirmed: break;
  }
  return ai::FactState::PendingUnknown;
}

json::Value dispatch_tool(const CoreBinding& binding, const json::Value& params, const DomainDispatcher& dispatcher,
                          const std::optional<std::string>& session) {
  const json::Value& ref = member(params, "dispatch_id");
  // Built once so every refusal gives the same answer, carrying dispatch_id as sent, even when it
  // is not a string.
  json::Value refused = unconfirmed(ref);
  if (!same_scope_and_session(member(params, "scope"), member(params, "session_id"), binding, session)) return refused;
  std::string tool = text_or_empty(member(params, "tool"));
  const json::Value& arguments = member(params, "arguments");
  ai::FactRecord fact = base_fact(binding, session);
  fact.request_ref = text_or_empty(ref);
  fact.kind = "tool";
  fact.operation = tool;
  // The hash covers the serialised arguments.
  fact.request_hash = sha256_hex(json::write(arguments));
  fact.attempt = 0;

  // With an execution, the gate lock is held from before the journal entry until the outcome is
  // recorded and answered; without one no gate applies.
  std::optional<MarkedMutex<std::monostate>::Locked> gate;
  if (binding.execution) {
    gate.emplace(binding.execution->control()->gate.lock());
    if (gate->marked || !binding.execution->check_gate()) return refused;
    if (!binding.execution->check_gate()) return refused;
  }
  // Without a store, or when the store refuses the entry, the tool never runs.
  if (!binding.fact_store || !binding.fact_store->begin_dispatch(fact)) return refused;
  std::optional<ai::ExecutionGateHeld> held;
  if (gate) held.emplace();
  // A missing dispatcher is journaled and answered as failed, with this reason.
  ToolOutcome outcome = dispatcher ? dispatcher(tool, arguments) : ToolOutcome{ToolOutcome::Kind::Failed, {}, "no domain dispatcher for this call"};
  fact.state = tool_state(outcome.kind);
  // When the outcome cannot be recorded, the answer is pending_unknown even though the tool ran.
  if (!binding.fact_store->record_outcome(fact)) return refused;
  return tool_answer(outcome, ref);
}

void run_job(TransportJob job) {
  // The channel is copied before the job is moved.
  auto channel = job.reply_to;
  // Exceptions are swallowed so none leaves the thread. The channel is closed on both paths, so a
  // waiting sender sees Closed rather than waiting for its timeout.
  try {
    run_transport_worker(std::move(job));
  } catch (...) {
  }
  if (channel) channel->close();
}

// The threads transport workers run on: every job gets a thread of its own (2 MiB stack) for as
// long as it runs. A thread whose job ended waits a while for the next one instead of exiting, since
// a fresh thread's first request costs milliseconds of per-thread set-up in the HTTP and TLS
// libraries. Jobs never queue behind a running one: without an idle thread a new one is started.
class WorkerThreads {
 public:
  static WorkerThreads& shared() {
    static auto* threads = new WorkerThreads();  // lives as long as the process; its threads wait on it
    return *threads;
  }

  // False when no thread can be started.
  bool run(TransportJob job) {
    {
      std::lock_guard lk(mu_);
      // The thread is taken off the idle count before the hand-over, so two producers never hand
      // jobs to the same idle thread.
      if (idle_ > 0) {
        --idle_;
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return true;
      }
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 2u * 1024 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Heap-allocated to cross pthread's void* argument. The new thread takes ownership; if
    // creation fails it is deleted here.
    auto* first = new TransportJob(std::move(job));
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          std::unique_ptr<TransportJob> j(static_cast<TransportJob*>(p));
          WorkerThreads::shared().loop(std::move(*j));
          return nullptr;
        },
        first);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete first;
      return false;
    }
    return true;
  }

 private:
  // At most four finished threads wait for work; a fifth exits at once.
  static constexpr int kMaxIdle = 4;
  static constexpr std::chrono::seconds kIdleLinger{30};

  void loop(TransportJob job) {
    run_job(std::move(job));
    for (;;) {
      std::unique_lock lk(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      // A producer that hands a job over has already taken this thread off the idle count.
      if (!cv_.wait_for(lk, kIdleLinger, [&] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      TransportJob next = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked before running, so producers and other threads are not blocked by a long request.
      lk.unlock();
      run_job(std::move(next));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TransportJob> jobs_;
  // Threads waiting that no producer has yet claimed.
  int idle_ = 0;
};

json::Value send_transport(CoreConnection& connection, const CoreBinding& binding, const json::Value& params,
                           const std::optional<std::string>& session) {
  const json::Value& key = member(params, "idempotency_key");
  json::Value refused = unconfirmed(key);
  // The gate is checked once here; no gate lock is held while the send runs.
  if (binding.execution && !binding.execution->check_gate()) return refused;
  const json::Value& tag = member(params, "tag");
  // The session id is read from inside the tag, not from params.
  if (!same_scope_and_session(tag, member(tag, "session_id"), binding, session)) return refused;
  const auto& ctx = connection.host_context();
  if (!ctx) return refused;
  const json::Value& origin = member(tag, "origin");
  const json::Value& authorization = member(tag, "authorization");
  // Origin and authorization must equal the host context's values exactly.
  if (!origin.is_string() || origin.get_ref<const std::string&>() != ctx->pinned_origin) return refused;
  if (!authorization.is_string() || authorization.get_ref<const std::string&>() != ctx->authorization) return refused;

  const json::Value& attempt_value = member(params, "attempt");
  // A missing or signed attempt counts as 1.
  std::uint64_t attempt = attempt_value.is_number_unsigned() ? attempt_value.get<std::uint64_t>() : 1;
  const json::Value& wire = member(params, "wire");
  // The headers are checked before the booking, so the journal never holds a request that
  // could not be sent.
  const json::Value& headers_value = member(wire, "headers");
  if (!headers_value.is_object()) return refused;
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : headers_value.items()) {
    // One non-string header value refuses the whole send.
    if (!value.is_string()) return refused;
    headers.emplace(name, value.get<std::string>());
  }
  const json::Value& timeout_value = member(params, "timeout_ms");

  TransportJob job;
  job.idempotency_key = text_or_empty(key);
  job.path = text_or_empty(member(wire, "path"));
  job.response_mode = text_or_empty(member(wire, "response_mode"));
  job.body = json::write(member(wire, "body"));
  job.fact = base_fact(binding, session);
  job.fact.request_ref = job.idempotency_key;
  job.fact.kind = "model";
  job.fact.authorization = ctx->authorization;
  job.fact.operation = binding.operation;
  // The hash covers the same serialised body that is sent, so the journal matches the bytes on the
  // wire.
  job.fact.request_hash = sha256_hex(job.body);
  job.fact.idempotency_uuid = managed_idempotency_key(job.idempotency_key);
  job.fact.attempt = attempt;
  if (!binding.fact_store || !binding.fact_store->begin_dispatch(job.fact)) return refused;

  auto channel = std::make_shared<AnswerChannel>();
  job.reply_to = channel;
  job.host_context = *ctx;
  job.binding = binding;
  job.pending_answer = refused;
  job.transport_slot = connection.transport_slot();
  job.attempt = attempt;
  // The timeout defaults to 300000 ms, five minutes, unless it is an unsigned number.
  job.timeout_ms = timeout_value.is_number_unsigned() ? timeout_value.get<std::uint64_t>() : 300000;
  job.headers = std::move(headers);
  // If no thread starts, the fact stays dispatched and the answer is pending_unknown.
  if (!WorkerThreads::shared().run(std::move(job))) return refused;

  json::Value answer = refused;
  const auto& cancel = connection.cancel_flag();
  // Waits in slices so the cancel flag is read between them; a cancel or a closed channel leaves
  // the answer pending_unknown.
  for (;;) {
    if (cancel && cancel->load(std::memory_order_acquire)) break;
    json::Value received;
    auto wait = channel->receive(kWorkerWaitSlice, received);
    if (wait == AnswerChannel::Wait::Answer) {
      answer = std::move(received);
      break;
    }
    if (wait == AnswerChannel::Wait::Closed) break;
  }
  // Released on every way out of the wait.
  channel->release_receiver();
  return answer;
}

}  // namespace

void handle_core_callback(CoreConnection& connection, const json::Value& frame, const DomainDispatcher& dispatcher) {
  const json::Value& id_value = member(frame, "id");
  std::int64_t id = 0;
  // An integer id that fits int64 is kept; 2^63 or a fractional id becomes 0.
  if (id_value.is_number_integer() && !(id_value.is_number_unsigned() && id_value.get<std::uint64_t>() > INT64_MAX))
    id = id_value.get<std::int64_t>();
  const json::Value& params = member(frame, "params");
  std::string method = text_or_empty(member(frame, "method"));

  json::Value answer;
  const auto& binding = connection.binding();
  if (method == "product/transport@send" || method == "product/tool@dispatch") {
    const json::Value& ref = member(params, method == "product/tool@dispatch" ? "dispatch_id" : "idempotency_key");
    // Without a binding nothing is journaled and the answer is pending_unknown.
    if (!binding) {
      answer = unconfirmed(ref);
    } else {
      auto session = session_id_of(*binding);
      answer = method == "product/tool@dispatch" ? dispatch_tool(*binding, params, dispatcher, session)
                                                 : send_transport(connection, *binding, params, session);
    }
  } else {
    // Any other method gets pending_unknown with "unexpected-callback" as its reference.
    answer = unconfirmed("unexpected-callback");
  }
  if (params.is_object())
    if (auto cb = params.find("callback"); cb != params.end()) answer["callback"] = *cb;
  (void)connection.write_reply(json::Value{{"id", id}, {"result", std::move(answer)}});
}

void install_core_callbacks(CoreConnection& connection) { connection.set_callback_handler(&handle_core_callback); }

}  // namespace vyr::corehost
