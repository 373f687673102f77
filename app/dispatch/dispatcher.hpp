// The command dispatcher: the one entry through which the web page reaches the native side.
//
// The shell hands every call of the page to `Dispatcher::invoke_handler` with the command name, the
// payload and a resolver. The dispatcher matches the name against the fixed command table
// (command_table.hpp), reads the managed states and the arguments the command declares, in its
// order, and runs the command's body: synchronous commands on the calling thread before
// invoke_handler returns, asynchronous ones as a task on the shared runtime. A call is rejected
// (without an envelope) only for an unknown name, a state not managed, or a missing or ill-typed
// argument; everything else is answered with one CommandResponse envelope.
//
// Nothing here depends on GTK or WebKit: the headless test harness calls the same function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr {

struct AppState;
class AppHandle;  // the shell's application handle (events, dialogs, windows); defined by the shell
namespace center {
class Runtime;  // the mail-center client's managed state
}
namespace update {
class UpdateService;  // the updater's managed state
}

struct InvokePayload {
  enum class Kind { Json, Bytes } kind = Kind::Json;
  std::string body;  // Json: the page's argument object as JSON text; Bytes: the raw bytes
};

struct InvokeOutcome {
  bool resolved = true;  // true: `text` is the CommandResponse JSON; false: `text` is the rejection
  std::string text;
};

// Called exactly once per call, on any thread.
using InvokeResolver = std::function<void(InvokeOutcome)>;

// Answers one call exactly once. A responder dropped without an answer resolves the call with an
// INTERNAL failure envelope, so that the page is never left waiting.
class Responder {
 public:
  Responder() = default;
  explicit Responder(InvokeResolver resolver) : resolver_(std::move(resolver)) {}
  Responder(Responder&& other) noexcept : resolver_(std::move(other.resolver_)) { other.resolver_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const CommandResponse& response);
  void resolve_json(std::string envelope_json);  // an envelope already serialised
  void reject(std::string text);
  bool answered() const { return !resolver_; }

 private:
  InvokeResolver resolver_;
};

// Everything a body receives: its managed states (resolved before the body runs) and its
// arguments, already checked against the command's declared kinds.
//
// `args` is a JSON object holding, for every argument key that was given (not missing, not null),
// the value as read: texts, integers and booleans as given; records in their object form (an
// array form is turned into the object form; defaults are not filled in, unknown members are
// dropped); enumerations as their text. An optional argument that was missing or null is absent.
struct CommandArgs {
  std::string_view command;
  std::shared_ptr<AppState> state;
  std::shared_ptr<center::Runtime> runtime;
  std::shared_ptr<update::UpdateService> update_service;
  std::shared_ptr<AppHandle> app;
  json::Value args = json::Value::object();
  // What the command's arrival hook handed over (asynchronous commands only; may be null).
  std::shared_ptr<void> arrival;

  bool has(std::string_view key) const;
  // Typed access for declared arguments (the reader already checked kinds and ranges).
  std::string text(std::string_view key) const;                       // "" when absent
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  bool flag(std::string_view key) const;                              // false when absent
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;         // empty when absent
  const json::Value* value(std::string_view key) const;               // nullptr when absent
};

// A command body. It answers through the responder, now or later, from any thread.
using CommandBody = std::function<void(CommandArgs&&, Responder)>;

// What an asynchronous command does on the invoking thread as its call arrives, before its task is
// queued: it sees the raw payload and the managed application state, and may answer a holder that
// the body receives in CommandArgs::arrival and keeps as long as it needs. A chat turn makes its
// operation id known this way, so a stop sent right after it finds the turn it pre-empts.
using ArrivalHook = std::function<std::shared_ptr<void>(const InvokePayload&, const std::shared_ptr<AppState>&)>;

// Runs a task on the shared asynchronous runtime; the task owns everything it needs.
using TaskSpawner = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // `spawner` starts the tasks of asynchronous commands; by default the shared runtime.
  explicit Dispatcher(TaskSpawner spawner = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // One incoming call. Returns true when the name is in the command table and the call was taken
  // (answered now, or by a started task); false for an unknown name, after rejecting the call
  // with "Command <name> not found". Keeps no state per call and takes no lock.
  bool invoke_handler(std::string_view name, InvokePayload payload, InvokeResolver resolver);

  // Managed states, looked up by the commands that declare them. Registering again replaces.
  void manage(std::shared_ptr<AppState> state);
  void manage(std::shared_ptr<center::Runtime> runtime);
  void manage(std::shared_ptr<update::UpdateService> service);
  void set_app_handle(std::shared_ptr<AppHandle> app);

  // Installs the body of one command of the table, replacing the one it started with (setup
  // registers the bodies that need services built at start-up this way). The body receives the
  // states and arguments the table declares, already read. Returns false when the name is not in
  // the table.
  bool register_body(std::string_view name, CommandBody body);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The texts of the rejections, exactly as the page receives them.
std::string command_not_found_text(std::string_view name);
std::string state_not_managed_text(std::string_view field, std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);

}  // namespace vyr
