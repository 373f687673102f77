#include "app/dispatch/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "libs/common/runtime.hpp"

#include "app/dispatch/bodies.hpp"
#include "app/dispatch/command_table.hpp"

namespace vyr {

using dispatch::ArgKind;
using dispatch::CommandSpec;
using dispatch::Mode;
using dispatch::Need;

// ---- rejection texts ------------------------------------------------------------------------

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  std::string out = "state not managed for field `";
  out += field;
  out += "` on command `";
  out += command;
  out += "`. You must call `.manage()` before using this command";
  return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += inner;
  return out;
}

// ---- responder -------------------------------------------------------------------------------

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (resolver_) {
      InvokeResolver r = std::move(resolver_);
      resolver_ = nullptr;
      r(InvokeOutcome{true, CommandResponse::failure({"INTERNAL", "command ended without an answer"}).to_json()});
    }
    resolver_ = std::move(other.resolver_);
    other.resolver_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (resolver_) {
    InvokeResolver r = std::move(resolver_);
    resolver_ = nullptr;
    r(InvokeOutcome{true, CommandResponse::failure({"INTERNAL", "command ended without an answer"}).to_json()});
  }
}

void Responder::resolve(const CommandResponse& response) { resolve_json(response.to_json()); }

void Responder::resolve_json(std::string envelope_json) {
  if (!resolver_) return;
  InvokeResolver r = std::move(resolver_);
  resolver_ = nullptr;
  r(InvokeOutcome{true, std::move(envelope_json)});
}

void Responder::reject(std::string text) {
  if (!resolver_) return;
  InvokeResolver r = std::move(resolver_);
  resolver_ = nullptr;
  r(InvokeOutcome{false, std::move(text)});
}

// ---- command arguments -----------------------------------------------------------------------

bool CommandArgs::has(std::string_view key) const { return value(key) != nullptr; }

const json::Value* CommandArgs::value(std::string_view key) const {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string CommandArgs::text(std::string_view key) const {
  const json::Value* v = value(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const json::Value* v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
  const json::Value* v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool CommandArgs::flag(std::string_view key) const { return opt_bool(key).value_or(false); }

std::optional<std::uint32_t> CommandArgs::opt_u32(std::string_view key) const {
  const json::Value* v = value(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::optional<std::int64_t> CommandArgs::opt_i64(std::string_view key) const {
  const json::Value* v = value(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

std::vector<std::string> CommandArgs::texts(std::string_view key) const {
  std::vector<std::string> out;
  const json::Value* v = value(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// ---- dispatcher ------------------------------------------------------------------------------

struct Dispatcher::Shared {
  TaskSpawner spawner;
  std::atomic<std::shared_ptr<AppState>> state;
  std::atomic<std::shared_ptr<center::Runtime>> runtime;
  std::atomic<std::shared_ptr<update::UpdateService>> update_service;
  std::atomic<std::shared_ptr<AppHandle>> app;
  // One body per table entry, read by every call through body_ptrs. Every body ever installed is
  // kept for the dispatcher's life, so a call that loaded the previous pointer stays valid.
  std::mutex bodies_mutex;  // serialises register_body only; calls never take it
  std::vector<std::shared_ptr<const CommandBody>> bodies;
  std::vector<std::atomic<const CommandBody*>> body_ptrs;
  // Arrival hooks by table entry; fixed at construction.
  std::vector<ArrivalHook> arrivals;

  explicit Shared(std::size_t n) : body_ptrs(n), arrivals(n) {}
};

namespace {

// Reads one table argument from the payload object. `payload` is null when the payload is not an
// object (then it has no keys).
std::expected<void, std::string> read_arg(const dispatch::ArgSpec& spec, const json::Value* payload,
                                          json::Value& out, std::string_view command) {
  const json::Value* given = nullptr;
  if (payload) {
    auto it = payload->find(spec.key);
    if (it != payload->end()) given = &*it;
  }
  // A JSON value is always optional; every other kind is optional only where the table says so.
  bool may_be_absent = spec.optional || spec.kind == ArgKind::Json;
  if (!given || (given->is_null() && may_be_absent)) {
    if (may_be_absent) return {};
    std::string inner = "command ";
    inner += command;
    inner += " missing required key ";
    inner += spec.key;
    return std::unexpected(invalid_args_text(spec.key, command, inner));
  }
  dispatch::FieldKind kind = dispatch::FieldKind::Json;
  switch (spec.kind) {
    case ArgKind::Text: kind = dispatch::FieldKind::Text; break;
    case ArgKind::U32: kind = dispatch::FieldKind::U32; break;
    case ArgKind::I64: kind = dispatch::FieldKind::I64; break;
    case ArgKind::Bool: kind = dispatch::FieldKind::Bool; break;
    case ArgKind::TextList: kind = dispatch::FieldKind::TextList; break;
    case ArgKind::Named: kind = dispatch::FieldKind::Named; break;
    case ArgKind::NamedList: kind = dispatch::FieldKind::NamedList; break;
    case ArgKind::Json: kind = dispatch::FieldKind::Json; break;
  }
  auto value = dispatch::read_field_value(*given, kind, spec.shape);
  if (!value) return std::unexpected(invalid_args_text(spec.key, command, value.error()));
  out[std::string(spec.key)] = std::move(*value);
  return {};
}

// The top-level member of a payload object in whose key or value byte `offset` lies (where the
// reader stopped on a malformed payload): its key as written. None when the offset lies before the
// first key, between two members or inside a key, or when the payload is no object.
std::optional<std::string_view> member_at(std::string_view text, std::size_t offset) {
  const std::size_t end = std::min(offset, text.size());
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  int depth = 1;
  bool expect_key = true;
  std::optional<std::string_view> key;
  while (i < end) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      std::size_t j = start;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (depth == 1 && expect_key) {
        if (j >= end) return std::nullopt;  // the failure lies in the key itself
        key = text.substr(start, j - start);
        expect_key = false;
      }
      i = j + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::nullopt;
    } else if (c == ',' && depth == 1) {
      key.reset();
      expect_key = true;
    }
    ++i;
  }
  return key;
}

std::string_view field_name(Need need) {
  switch (need) {
    case Need::AppState: return "state";
    case Need::Runtime: return "runtime";
    case Need::UpdateService: return "service";
    case Need::AppHandle: return "app";
  }
  return "state";
}

// Reads a call in the order the body takes it: the managed states first, then the arguments in
// reading order. The first failure is the call's rejection text.
std::expected<CommandArgs, std::string> read_call(const CommandSpec& spec, const InvokePayload& payload,
                                                  const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<center::Runtime>& runtime,
                                                  const std::shared_ptr<update::UpdateService>& service,
                                                  const std::shared_ptr<AppHandle>& app) {
  CommandArgs call;
  call.command = spec.name;
  for (Need need : spec.needs) {
    switch (need) {
      case Need::AppState:
        if (!state) return std::unexpected(state_not_managed_text(field_name(need), spec.name));
        call.state = state;
        break;
      case Need::Runtime:
        if (!runtime) return std::unexpected(state_not_managed_text(field_name(need), spec.name));
        call.runtime = runtime;
        break;
      case Need::UpdateService:
        if (!service) return std::unexpected(state_not_managed_text(field_name(need), spec.name));
        call.update_service = service;
        break;
      case Need::AppHandle:
        call.app = app;
        break;
    }
  }
  if (spec.args.empty()) return call;  // no key is read: any payload is accepted

  if (payload.kind == InvokePayload::Kind::Bytes) {
    const auto& key = spec.args.front().key;
    std::string inner = "command ";
    inner += spec.name;
    inner += " expected a value for key ";
    inner += key;
    inner += " but the IPC call used a bytes payload";
    return std::unexpected(invalid_args_text(key, spec.name, inner));
  }
  json::Value parsed;
  if (!payload.body.empty()) {
    auto doc = json::read(payload.body);
    if (!doc) {
      // An unreadable payload is blamed on the argument whose member holds the failure, else on the
      // first key it would have been asked for.
      std::string_view blamed = spec.args.front().key;
      if (auto member = member_at(payload.body, doc.error().offset)) {
        for (const auto& arg : spec.args)
          if (arg.key == *member) blamed = arg.key;
      }
      return std::unexpected(invalid_args_text(blamed, spec.name, doc.error().display()));
    }
    parsed = std::move(*doc);
  }
  const json::Value* object = parsed.is_object() ? &parsed : nullptr;
  for (const auto& arg : spec.args) {
    auto ok = read_arg(arg, object, call.args, spec.name);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return call;
}

void run_call(const CommandSpec& spec, const CommandBody& body, const InvokePayload& payload,
              Responder responder, const std::shared_ptr<AppState>& state,
              const std::shared_ptr<center::Runtime>& runtime,
              const std::shared_ptr<update::UpdateService>& service, const std::shared_ptr<AppHandle>& app,
              std::shared_ptr<void> arrival = nullptr) {
  auto call = read_call(spec, payload, state, runtime, service, app);
  if (!call) {
    responder.reject(std::move(call.error()));
    return;
  }
  call->arrival = std::move(arrival);
  try {
    body(std::move(*call), std::move(responder));
  } catch (const std::exception&) {
    // A body never throws by contract; a fault that does still gets an envelope (the responder
    // it took answers with INTERNAL when it is destroyed).
  } catch (...) {
  }
}

// Tasks of asynchronous commands run on the shared runtime's task threads (created on first use).
TaskSpawner default_spawner() {
  return [](std::function<void()> task) { asio::post(Runtime::shared().context(), std::move(task)); };
}

}  // namespace

Dispatcher::Dispatcher(TaskSpawner spawner) {
  auto table = dispatch::command_table();
  shared_ = std::make_shared<Shared>(table.size());
  shared_->spawner = spawner ? std::move(spawner) : default_spawner();
  shared_->bodies.resize(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A name without a body stays unanswerable (null) until one is registered: calls to it are
    // refused like an unknown command, never answered as if they had run.
    if (auto body = dispatch::initial_body(table[i].name))
      shared_->bodies[i] = std::make_shared<const CommandBody>(std::move(*body));
    shared_->body_ptrs[i].store(shared_->bodies[i].get());
    if (auto hook = dispatch::built_arrival(table[i].name)) shared_->arrivals[i] = std::move(*hook);
  }
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::manage(std::shared_ptr<AppState> state) { shared_->state.store(std::move(state)); }
void Dispatcher::manage(std::shared_ptr<center::Runtime> runtime) { shared_->runtime.store(std::move(runtime)); }
void Dispatcher::manage(std::shared_ptr<update::UpdateService> service) {
  shared_->update_service.store(std::move(service));
}
void Dispatcher::set_app_handle(std::shared_ptr<AppHandle> app) { shared_->app.store(std::move(app)); }

bool Dispatcher::register_body(std::string_view name, CommandBody body) {
  int index = dispatch::find_command(name);
  if (index < 0 || !body) return false;
  auto i = static_cast<std::size_t>(index);
  auto holder = std::make_shared<const CommandBody>(std::move(body));
  std::lock_guard lock(shared_->bodies_mutex);
  shared_->body_ptrs[i].store(holder.get());
  shared_->bodies.push_back(std::move(holder));
  return true;
}

bool Dispatcher::invoke_handler(std::string_view name, InvokePayload payload, InvokeResolver resolver) {
  int index = dispatch::find_command(name);
  if (index < 0) {
    if (resolver) resolver(InvokeOutcome{false, command_not_found_text(name)});
    return false;
  }
  const CommandSpec& spec = dispatch::command_table()[static_cast<std::size_t>(index)];
  const CommandBody* body = shared_->body_ptrs[static_cast<std::size_t>(index)].load();
  if (body == nullptr) {
    if (resolver) resolver(InvokeOutcome{false, command_not_found_text(name)});
    return false;
  }
  Responder responder(resolver ? std::move(resolver) : InvokeResolver([](InvokeOutcome) {}));

  if (spec.mode == Mode::Sync) {
    run_call(spec, *body, payload, std::move(responder), shared_->state.load(), shared_->runtime.load(),
             shared_->update_service.load(), shared_->app.load());
    return true;
  }
  std::shared_ptr<void> arrival;
  if (const ArrivalHook& hook = shared_->arrivals[static_cast<std::size_t>(index)]) {
    try {
      arrival = hook(payload, shared_->state.load());
    } catch (...) {
      // A hook never throws by contract; the call goes on without what it would have noted.
    }
  }
  // The task owns the call; the dispatcher keeps no handle and never cancels it.
  struct Task {
    std::shared_ptr<Shared> shared;
    const CommandSpec* spec;
    const CommandBody* body;
    InvokePayload payload;
    Responder responder;
    std::shared_ptr<void> arrival;
  };
  auto task = std::make_shared<Task>(Task{shared_, &spec, body, std::move(payload), std::move(responder), std::move(arrival)});
  shared_->spawner([task] {
    Shared& s = *task->shared;
    run_call(*task->spec, *task->body, task->payload, std::move(task->responder), s.state.load(), s.runtime.load(),
             s.update_service.load(), s.app.load(), std::move(task->arrival));
  });
  return true;
}

}  // namespace vyr
