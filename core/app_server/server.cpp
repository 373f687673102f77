#include "core/app_server/server.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/app_server/call_worker.hpp"
#include "core/app_server/product_contract.hpp"

namespace vyr::core {

namespace {

// Starts a detached thread with a name; Linux limits names to 15 bytes, so longer names are cut
// for the operating system only.
std::expected<void, IoError> spawn_detached(const char* name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)]() mutable {
      char os_name[16];
      std::snprintf(os_name, sizeof os_name, "%s", name);
      pthread_setname_np(pthread_self(), os_name);
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(IoError{"other", std::string("failed to spawn thread ") + name + ": " + e.what()});
  }
}

std::string error_answer_body(const std::string& reason) {
  Response r;
  r.id = RequestId{std::int64_t{0}};
  r.error = invalid_params_error(reason);
  return serialize(r);
}

bool is_call_method(const std::string& m) {
  return m == "text/complete" || m == "structured/complete" || m == "tool/session";
}

// Routes a host answer to the waiting call when it echoes the callback filed for its id.
void route_host_answer(ProductContext& ctx, Response response) {
  const std::int64_t id = response.id.number();
  const Value* echoed = nullptr;
  if (response.result && response.result->is_object()) {
    auto it = response.result->find("callback");
    if (it != response.result->end()) echoed = &*it;
  }
  if (echoed == nullptr && response.error && response.error->data && response.error->data->is_object()) {
    auto it = response.error->data->find("callback");
    if (it != response.error->data->end()) echoed = &*it;
  }
  if (echoed == nullptr || !ctx.issued->take_if_matches(id, *echoed)) return;
  HostReply reply = response.error ? HostReply{std::move(*response.error)}
                                   : HostReply{response.result ? std::move(*response.result) : Value(nullptr)};
  ctx.host_rpc->deliver(id, std::move(reply));
}

// Writes a core request to the host only while its call waits and its session is open at the
// same epoch; the callback is filed under the request id before the frame leaves.
std::expected<void, IoError> gate_outbound(ProductContext& ctx, int out_fd, const Request& request) {
  if (!request.id.is_number()) return {};
  const std::int64_t id = request.id.number();
  if (!ctx.host_rpc->is_pending(id)) return {};
  if (!request.params || !request.params->is_object()) return {};
  auto cb = request.params->find("callback");
  if (cb == request.params->end() || !cb->is_object()) return {};
  auto sid = cb->find("session_id");
  auto epoch = cb->find("epoch");
  if (sid == cb->end() || !sid->is_string() || epoch == cb->end()) return {};
  std::uint64_t epoch_value = 0;
  if (epoch->is_number_unsigned()) epoch_value = epoch->get<std::uint64_t>();
  else if (epoch->is_number_integer() && epoch->get<std::int64_t>() >= 0) epoch_value = static_cast<std::uint64_t>(epoch->get<std::int64_t>());
  else return {};
  // A request too large for one frame would be refused by the host's reader: it is not written,
  // and the waiting call gets a failed answer at once.
  std::string body = serialize(request);
  if (body.size() > kMaxFrameBody) {
    ctx.host_rpc->deliver(id, HostReply{RpcError{-32600, "invalid frame length: " + std::to_string(body.size()), std::nullopt}});
    return {};
  }
  if (!ctx.sessions->file_callback_if_live(sid->get<std::string>(), epoch_value, id, *cb)) return {};
  // A call that gave up while its callback was being filed has already forgotten its callbacks:
  // take the entry back and keep the request off the wire.
  if (!ctx.host_rpc->is_pending(id)) {
    ctx.issued->remove(id);
    return {};
  }
  return write_frame(out_fd, body);
}

// A frame over the size limit was skipped. A host answer to a waiting call fails that call (its
// callback cannot be checked, so only a failure is delivered); a request is answered with an error
// under its id; anything else is dropped. The connection goes on either way.
std::expected<void, IoError> answer_oversize(ProductContext& ctx, int out_fd, const OversizeFrame& frame) {
  const std::string reason = "invalid frame length: " + std::to_string(frame.length);
  std::optional<Value> id;
  if (frame.id_text) {
    auto doc = json::read_document(*frame.id_text);
    if (doc && (doc->value.is_number_integer() || doc->value.is_string())) id = std::move(doc->value);
  }
  if (!frame.has_method) {
    if (!id || !id->is_number_integer()) return {};
    const std::int64_t number = id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX
                                    ? -1
                                    : id->get<std::int64_t>();
    if (number < 0 || !ctx.host_rpc->is_pending(number)) return {};
    ctx.issued->remove(number);
    ctx.host_rpc->deliver(number, HostReply{RpcError{-32600, reason, std::nullopt}});
    return {};
  }
  if (!id) return write_frame(out_fd, error_answer_body(reason));
  Response r;
  if (id->is_string()) r.id = RequestId{id->get<std::string>()};
  else if (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX) return write_frame(out_fd, error_answer_body(reason));
  else r.id = RequestId{id->get<std::int64_t>()};
  r.error = invalid_params_error(reason);
  return write_frame(out_fd, serialize(r));
}

}  // namespace

void read_stdin_frames(int fd, EventSender events) {
  FrameReader reader(fd);
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      events.send(server_event::Input{frame.error()});
      return;
    }
    if (!*frame) {
      events.send(server_event::Input{server_event::EndOfInput{}});
      return;
    }
    server_event::Input input;
    if (auto* body = std::get_if<std::string>(&**frame)) input.frame = std::move(*body);
    else input.frame = std::get<OversizeFrame>(**frame);
    if (!events.send(std::move(input))) return;
  }
}

void bridge_notifications(Channel<Notification>::Receiver notifications, EventSender events) {
  while (auto n = notifications.recv()) {
    if (!events.send(server_event::Notify{std::move(*n)})) return;
  }
}

void bridge_host_requests(Channel<Request>::Receiver outbound, EventSender events) {
  while (auto r = outbound.recv()) {
    if (!events.send(server_event::Outbound{std::move(*r)})) return;
  }
}

std::expected<void, IoError> serve_stdio(std::shared_ptr<ProductContext> context, ServeOptions options) {
  CallWorker worker = options.worker ? options.worker : CallWorker(product_call_worker);
  const int out_fd = options.output_fd;

  auto outbound = context->host_rpc->take_outbound_receiver();
  auto [notify_tx, notify_rx] = Channel<Notification>::make();
  notify_tx.release();  // nothing in the core produces notifications
  auto [events_tx, events_rx] = Channel<ServerEvent>::make();

  {
    EventSender tx = events_tx;
    int fd = options.input_fd;
    auto started = spawn_detached("stdin-reader", [fd, tx]() mutable { read_stdin_frames(fd, std::move(tx)); });
    if (!started) return started;
  }
  {
    auto rx = std::make_shared<Channel<Notification>::Receiver>(std::move(notify_rx));
    EventSender tx = events_tx;
    auto started = spawn_detached("notify-bridge", [rx, tx]() mutable { bridge_notifications(std::move(*rx), std::move(tx)); });
    if (!started) return started;
  }
  if (outbound) {
    auto rx = std::make_shared<Channel<Request>::Receiver>(std::move(*outbound));
    EventSender tx = events_tx;
    auto started = spawn_detached("ide-host-rpc", [rx, tx]() mutable { bridge_host_requests(std::move(*rx), std::move(tx)); });
    if (!started) return started;
  }

  for (;;) {
    auto event = events_rx.recv();
    if (!event) return {};  // cannot happen while the loop holds its own sender
    if (auto* input = std::get_if<server_event::Input>(&*event)) {
      if (std::holds_alternative<server_event::EndOfInput>(input->frame)) return {};
      if (auto* failure = std::get_if<IoError>(&input->frame)) return std::unexpected(*failure);
      if (auto* oversize = std::get_if<OversizeFrame>(&input->frame)) {
        if (auto w = answer_oversize(*context, out_fd, *oversize); !w) return w;
        continue;
      }
      auto message = parse_rpc_message(std::get<std::string>(input->frame));
      if (!message) {
        if (auto w = write_frame(out_fd, error_answer_body(message.error())); !w) return w;
        continue;
      }
      if (auto* request = std::get_if<Request>(&*message)) {
        bool hand_off = false;
        if (is_call_method(request->method)) {
          std::lock_guard lock(context->state.mutex);
          hand_off = !context->state.poisoned && context->state.state == ContextState::Initialized;
        }
        if (hand_off) {
          auto shared_request = std::make_shared<Request>(std::move(*request));
          EventSender tx = events_tx;
          auto started = spawn_detached("product-contract", [worker, tx, shared_request, context]() mutable {
            worker(std::move(tx), std::move(*shared_request), context);
          });
          if (!started) return started;
          continue;
        }
        auto outcome = ProductContract::dispatch(*context, std::move(*request));
        if (auto w = write_frame(out_fd, serialize(outcome.response)); !w) return w;
        if (outcome.stop) return {};
        continue;
      }
      if (auto* response = std::get_if<Response>(&*message)) {
        if (response->id.is_number()) route_host_answer(*context, std::move(*response));
      }
      continue;  // notifications and string-id answers are dropped
    }
    if (auto* notify = std::get_if<server_event::Notify>(&*event)) {
      if (auto w = write_frame(out_fd, serialize(notify->notification)); !w) return w;
      continue;
    }
    if (auto* reply = std::get_if<server_event::Reply>(&*event)) {
      if (auto w = write_frame(out_fd, serialize(reply->response)); !w) return w;
      continue;
    }
    if (auto* out = std::get_if<server_event::Outbound>(&*event)) {
      if (auto w = gate_outbound(*context, out_fd, out->request); !w) return w;
    }
  }
}

std::expected<void, IoError> finish_product_context(ProductContext& context) {
  std::lock_guard lock(context.state.mutex);
  if (context.state.poisoned) return std::unexpected(IoError{"other", "product context unavailable"});
  if (context.state.state == ContextState::Closed) {
    return std::unexpected(IoError{"permission denied", "product core binding rejected"});
  }
  return {};
}

namespace {
int fail(const IoError& e) {
  std::string line = "Error: " + e.kind + ": " + e.message + "\n";
  (void)!::write(2, line.data(), line.size());
  return 1;
}
}  // namespace

int core_main(int argc, char** argv) {
  // A closed pipe on standard output must be a write error, not a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || std::strcmp(argv[1], "--stdio") != 0) {
    return fail(IoError{"invalid input", "product core requires only --stdio"});
  }
  auto context = build_product_context();
  if (!context) return fail(IoError{"other", pack_error_text(context.error())});
  auto served = serve_stdio(*context);
  if (!served) return fail(served.error());
  auto finished = finish_product_context(**context);
  if (!finished) return fail(finished.error());
  return 0;
}

}  // namespace vyr::core
