// Dispatch overhead of invoke_handler through the headless path the shell uses:
//   ping       synchronous; resolved before invoke_handler returns
//   mail_list  asynchronous, 4 arguments read from the page's JSON, task on the shared runtime;
//              its body answers a 100-envelope page prepared beforehand (dispatch cost only)
//   mail_list+store  the same with a body that runs the folder query on a 10,000-message store
//              (the whole road, for comparison)
// Prints calls/s and latency percentiles per call (sequential calls, each waited for).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/schema.hpp"

using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

// Lets the measuring thread block until the resolver signals completion, even when the resolver
// runs on a runtime thread. `done` and `bytes` are written under `m`, and `wait` reads `done`
// under `m`.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::size_t bytes = 0;
  // Called before every invoke, so a completion left over from the previous call cannot satisfy
  // the next `wait`.
  void reset() { done = false; }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
};

// Sorts the samples in place and reads each percentile by rank. For example, with n=50000, p99
// reads index 49500 and p99.9 reads index 49950. Calls/s divides the count by the wall time of the
// whole timed loop, so clock reads and sample pushes are included.
void report(const char* name, std::vector<double>& us, double total_s) {
  std::sort(us.begin(), us.end());
  // The index p*size is clamped to the last element, so a rank that rounds to size stays in range.
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
  std::printf("%-18s calls=%zu  calls/s=%.0f  p50=%.2fus  p99=%.2fus  p99.9=%.2fus  max=%.1fus\n", name, us.size(),
              us.size() / total_s, pct(0.50), pct(0.99), pct(0.999), us.back());
}

template <class Call>
void measure(const char* name, int warmup, int n, Call call) {
  // Warm-up calls are not timed, so first-call costs stay out of the samples.
  for (int i = 0; i < warmup; ++i) call();
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  // `start` spans the whole loop, while each sample spans only `call()`.
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(name, us, std::chrono::duration<double>(Clock::now() - start).count());
}

// Serializes one success response of n envelopes ahead of time, so the mail_list body only hands
// over a prepared string. UIDs descend from 100000 and the subject carries multi-byte text, so the
// page is not pure ASCII.
std::string envelope_page_json(int n) {
  json::Ordered page = json::Ordered::array();
  for (int i = 0; i < n; ++i) {
    store::MessageEnvelope e;
    e.id = "msg-" + std::to_string(i);
    e.account_id = "acc";
    e.folder_id = "acc:INBOX";
    e.uid = static_cast<std::uint32_t>(100000 - i);
    e.subject = "Quarterly report " + std::to_string(i) + " 季度报告";
    e.from_name = "Sender Name";
    e.from_addr = "sender@example.org";
    e.date = "Mon, 1 Dec 2026 10:00:00 +0000";
    e.preview = std::string(180, 'p');
    page.push_back(store::to_json(e));
  }
  return CommandResponse::success(std::move(page)).to_json();
}

}  // namespace

int main() {
  // Tasks go to the shared runtime, which is why `main` shuts it down before returning.
  Dispatcher dispatcher;  // the shared runtime runs the tasks
  // The random suffix keeps concurrent runs from sharing a database file.
  auto dir = std::filesystem::temp_directory_path() / ("vyr-dispatch-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto conn = store::open_store((dir / "vyr-mail.db").string());
  // If the store cannot be opened, the error is printed and the program exits with 1 before any
  // measurement.
  if (!conn) {
    std::fprintf(stderr, "store: %s\n", conn.error().to_string().c_str());
    return 1;
  }
  // 10,000 messages in one folder.
  {
    AccountConfig a;
    a.id = "acc";
    a.email = "me@example.org";
    (void)store::upsert_account(*conn, a);
    (void)store::execute_batch(*conn, "INSERT INTO folders (id, account_id, name, path) VALUES ('acc:INBOX','acc','INBOX','INBOX');"
                                      "BEGIN;");
    // All 10,000 inserts fall between the BEGIN sent above and the COMMIT below, so they form one
    // transaction. UIDs run from 1 to 10000, and results are discarded.
    for (int i = 0; i < 10000; ++i) {
      (void)store::execute(*conn,
                           "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, date, "
                           "preview, size) VALUES (?1,'acc','acc:INBOX',?2,?3,'Sender','s@example.org','Mon, 1 Dec 2026',?4,4000)",
                           {"m" + std::to_string(i), i + 1, "Subject " + std::to_string(i), std::string(180, 'p')});
    }
    (void)store::execute_batch(*conn, "COMMIT;");
  }
  // The connection moves into AppState. `manage` gives handler bodies access to it through
  // `a.state`.
  auto state = std::make_shared<AppState>(std::move(*conn));
  dispatcher.manage(state);

  // One Waiter and one resolver serve every measurement, because each call is waited for before
  // the next starts.
  Waiter w;
  // Records the response size and sets `done` under the lock, so `wait` cannot miss the
  // notification.
  auto resolver = [&](InvokeOutcome o) {
    std::lock_guard l(w.m);
    w.bytes = o.text.size();
    w.done = true;
    w.cv.notify_one();
  };

  // No `w.wait()` is needed here, because ping resolves before `invoke_handler` returns.
  measure("ping", 10000, 200000, [&] {
    w.reset();
    dispatcher.invoke_handler("ping", {InvokePayload::Kind::Json, "{}"}, resolver);
  });

  const std::string page = envelope_page_json(100);
  // Replaces the mail_list body. It captures `page` by reference, and `page` lives until the end
  // of `main`.
  dispatcher.register_body("mail_list", [&page](CommandArgs&&, Responder r) { r.resolve_json(page); });
  // The arguments ask for the same 100-row window the prepared page holds, and the store-backed
  // body reads them.
  const std::string args = R"({"accountId":"acc","folderId":"acc:INBOX","offset":0,"limit":100})";
  measure("mail_list", 2000, 50000, [&] {
    w.reset();
    dispatcher.invoke_handler("mail_list", {InvokePayload::Kind::Json, args}, resolver);
    w.wait();
  });
  // Reports the size of the last response the resolver saw.
  std::printf("  (page of 100 envelopes: %zu bytes)\n", w.bytes);

  // The dispatch part alone on the calling thread: argument reading is done inside the task, so
  // this subtracts the task hand-off by running the task inline.
  Dispatcher inline_dispatcher([](std::function<void()> task) { task(); });
  // This dispatcher runs each task on the calling thread, so the resolver has fired before
  // `invoke_handler` returns and no wait is needed.
  inline_dispatcher.manage(state);
  inline_dispatcher.register_body("mail_list", [&page](CommandArgs&&, Responder r) { r.resolve_json(page); });
  // The gap between this and "mail_list" above is the cost of handing the task to the runtime.
  measure("mail_list inline", 2000, 50000, [&] {
    w.reset();
    inline_dispatcher.invoke_handler("mail_list", {InvokePayload::Kind::Json, args}, resolver);
  });

  // Swaps in a body that holds the store lock for the query and serialization. It dereferences
  // `limit` and `offset` directly, which relies on `args` carrying both. A failed query still
  // resolves as success with an empty array.
  dispatcher.register_body("mail_list", [](CommandArgs&& a, Responder r) {
    auto [guard, marked] = a.state->store.lock();
    auto rows = store::list_folder_envelopes(*guard, a.text("folderId"), *a.opt_u32("limit"), *a.opt_u32("offset"));
    json::Ordered out = json::Ordered::array();
    if (rows) {
      for (const auto& e : *rows) out.push_back(store::to_json(e));
    }
    r.resolve(CommandResponse::success(std::move(out)));
  });
  // This variant uses fewer iterations because each call runs the folder query over 10,000 rows.
  measure("mail_list+store", 200, 5000, [&] {
    w.reset();
    dispatcher.invoke_handler("mail_list", {InvokePayload::Kind::Json, args}, resolver);
    w.wait();
  });

  state.reset();
  // Passing an empty state drops the dispatcher's reference to the AppState.
  dispatcher.manage(std::shared_ptr<AppState>());
  Runtime::shared().shutdown();
  std::error_code ec;
  // The error_code overload makes a failed removal return quietly instead of throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
