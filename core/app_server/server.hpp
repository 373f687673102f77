// The core's entry and its serving loop: one thread owns standard output and takes every event
// (frames read, worker answers, outbound host requests) from one channel.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/app_server/channel.hpp"
#include "core/app_server/framing.hpp"
#include "core/app_server/product_context.hpp"
#include "core/protocol/envelope.hpp"

namespace vyr::core {

namespace server_event {
struct EndOfInput {};
struct Input {
  std::variant<std::string, EndOfInput, IoError, OversizeFrame> frame;
};
struct Notify {
  Notification notification;
};
struct Reply {
  Response response;
};
struct Outbound {
  Request request;
};
}  // namespace server_event
using ServerEvent = std::variant<server_event::Input, server_event::Notify, server_event::Reply, server_event::Outbound>;
using EventSender = Channel<ServerEvent>::Sender;

using CallWorker = std::function<void(EventSender, Request, std::shared_ptr<ProductContext>)>;

struct ServeOptions {
  int input_fd = 0;
  int output_fd = 1;
  CallWorker worker;  // empty: product_call_worker
};

std::expected<void, IoError> serve_stdio(std::shared_ptr<ProductContext> context, ServeOptions options = {});

// After the loop: fails with "product context unavailable" or "product core binding rejected".
std::expected<void, IoError> finish_product_context(ProductContext& context);

// Process entry: checks the arguments, builds the context, serves, returns the exit status.
int core_main(int argc, char** argv);

// Thread bodies.
void read_stdin_frames(int fd, EventSender events);
void bridge_notifications(Channel<Notification>::Receiver notifications, EventSender events);
void bridge_host_requests(Channel<Request>::Receiver outbound, EventSender events);

}  // namespace vyr::core
