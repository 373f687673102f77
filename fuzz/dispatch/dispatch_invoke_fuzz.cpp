// Drives invoke_handler with arbitrary command names and payloads. Input layout:
//   byte 0      bit 0: bytes payload instead of JSON; bit 1: name taken from the command table
//   byte 1      table index (when bit 1 is set)
//   otherwise   the name runs up to the first '\n'
//   rest        the payload
// Every call must be answered exactly once, with a rejection text or a well-formed envelope; a body
// that answers from the shared runtime gets a few seconds to do so. The commands that log in to the
// servers their input names are left to their own tests: a fuzzer must not send traffic to them.
// (The store here holds no account, so every other command stays local.)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace {

vyr::Dispatcher& dispatcher() {
  static vyr::Dispatcher* d = [] {
    auto* dispatcher = new vyr::Dispatcher([](std::function<void()> task) { task(); });
    static const auto path =
        std::filesystem::temp_directory_path() / ("vyr-fuzz-dispatch-" + std::to_string(getpid()) + ".db");
    auto conn = vyr::store::open_store(path.string());
    if (!conn) std::abort();
    // The scratch store goes with the process (its journal files too).
    std::atexit([] {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix, ec);
    });
    dispatcher->manage(std::make_shared<vyr::AppState>(std::move(*conn)));
    return dispatcher;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool bytes = data[0] & 1;
  std::string name;
  std::string_view rest;
  if (data[0] & 2) {
    auto table = vyr::dispatch::command_table();
    name = std::string(table[data[1] % table.size()].name);
    rest = in.substr(2);
  } else {
    auto body = in.substr(1);
    auto nl = body.find('\n');
    name = std::string(body.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
  }
  static const std::set<std::string, std::less<>> kOutward = {
      "account_add", "account_check", "test_account"};
  if (kOutward.contains(name)) return 0;
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
    bool resolved = false;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  dispatcher().invoke_handler(
      name, {bytes ? vyr::InvokePayload::Kind::Bytes : vyr::InvokePayload::Kind::Json, std::string(rest)},
      [answer](vyr::InvokeOutcome o) {
        std::lock_guard lock(answer->m);
        ++answer->answers;
        answer->resolved = o.resolved;
        answer->text = std::move(o.text);
        answer->cv.notify_all();
      });
  std::unique_lock lock(answer->m);
  answer->cv.wait_for(lock, std::chrono::seconds(5), [&] { return answer->answers > 0; });
  // A second answer would come at once from the same body; give it a moment to show.
  answer->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return answer->answers > 1; });
  if (answer->answers != 1) std::abort();
  bool resolved = answer->resolved;
  std::string text = answer->text;
  if (resolved && !(text.starts_with("{\"ok\":true,\"data\":") || text.starts_with("{\"ok\":false,\"error\":{\"code\":"))) {
    std::abort();
  }
  if (!resolved && text.empty()) std::abort();
  return 0;
}
