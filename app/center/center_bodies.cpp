/*
 * Maps each mail-center command name to a body that reads its arguments and calls the matching
 * center function, answering with the result's data or its AppError. Every body but
 * center_accounts goes through on_pool, which moves the arguments and responder into one job on
 * the shared runtime's blocking pool. The work function is copied into every job, so one body
 * serves any number of calls. Requests arrive as a JSON `request` argument that request_arg
 * parses; a malformed one becomes INVALID_ARGUMENT.
 */
#include "app/center/center_bodies.hpp"

#include <memory>

#include "app/app_handle.hpp"
#include "app/center/center.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"

namespace vyr::center {
namespace {

using Work = std::function<Result<json::Ordered>(CommandArgs&)>;

// A success carries the result's data as the reply, and a failure passes the AppError unchanged.
void answer(Responder& r, Result<json::Ordered> result) {
  if (result) r.resolve(CommandResponse::success(std::move(*result)));
  else r.resolve(CommandResponse::failure(std::move(result.error())));
}

// Runs `work` on the blocking pool; the job owns the arguments and the responder.
CommandBody on_pool(Work work) {
  return [work = std::move(work)](CommandArgs&& args, Responder r) {
    // Arguments and responder move into shared pointers so the job owns them after the
    // dispatcher's call returns and the lambda stays copyable. `work` is copied rather than moved
    // so the body can run again.
    auto job = [work, args = std::make_shared<CommandArgs>(std::move(args)),
                r = std::make_shared<Responder>(std::move(r))]() mutable { answer(*r, work(*args)); };
    if (!::vyr::Runtime::shared().spawn_blocking(std::move(job))) {
      // The pool refused the job (the runtime is stopping); the dropped responder answers INTERNAL.
    }
  };
}

// `ok` tells whether parsing worked. On failure an empty Request is returned and the parser's text
// is dropped; callers answer INVALID_ARGUMENT instead.
Request request_arg(const CommandArgs& a, bool& ok) {
  const json::Value* v = a.value("request");
  auto r = v ? request_from_json(*v) : std::unexpected(std::string("missing field `request`"));
  ok = r.has_value();
  return ok ? *r : Request{};
}

}  // namespace

std::optional<CommandBody> center_command_body(std::string_view command) {
  if (command == "center_accounts")
    return CommandBody([](CommandArgs&& a, Responder r) { answer(r, center_accounts(*a.state)); });
  if (command == "center_auth_start")
    return on_pool([](CommandArgs& a) { return center_auth_start(*a.runtime, a.text("origin")); });
  if (command == "center_auth_poll")
    return on_pool([](CommandArgs& a) { return center_auth_poll(*a.state, *a.runtime, a.text("flow")); });
  if (command == "center_accounts_add")
    return on_pool([](CommandArgs& a) {
      return center_accounts_add(*a.state, *a.runtime, a.text("connectionId"), a.texts("addresses"));
    });
  if (command == "center_account_update")
    return on_pool([](CommandArgs& a) {
      return center_account_update(*a.state, *a.runtime, a.text("accountId"), a.text("displayName"), a.flag("disabled"));
    });
  if (command == "center_remove")
    return on_pool([](CommandArgs& a) { return center_remove(*a.state, *a.runtime, a.text("accountId")); });
  if (command == "center_disconnect")
    return on_pool([](CommandArgs& a) { return center_disconnect(*a.state, *a.runtime, a.text("accountId")); });
  if (command == "center_request")
    return on_pool([](CommandArgs& a) -> Result<json::Ordered> {
      bool ok = false;
      Request req = request_arg(a, ok);
      if (!ok) return std::unexpected(invalid_argument());
      return center_request(*a.state, *a.runtime, a.text("accountId"), req);
    });
  if (command == "center_attachment_save")
    return on_pool([](CommandArgs& a) -> Result<json::Ordered> {
      bool ok = false;
      Request req = request_arg(a, ok);
      // The save dialog needs the shell handle, so a call without one is refused like a bad
      // argument.
      if (!ok || !a.app) return std::unexpected(invalid_argument());
      return center_attachment_save(*a.state, *a.runtime, *a.app, a.text("accountId"), req, a.text("filename"));
    });
  if (command == "center_local_draft")
    return on_pool([](CommandArgs& a) {
      return center_local_draft(*a.state, *a.runtime, a.text("accountId"), a.text("action"), a.value("value"));
    });
  return std::nullopt;
}

}  // namespace vyr::center
