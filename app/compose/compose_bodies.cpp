#include "app/compose/compose_bodies.hpp"

#include "app/compose/outgoing_delivery.hpp"
#include "app/state.hpp"

namespace vyr {

bool register_compose_bodies(Dispatcher& dispatcher) {
  bool ok = dispatcher.register_body("compose_reply", [](CommandArgs&& args, Responder responder) {
    responder.resolve(compose_reply(args.state->store, args.text("messageId"), args.flag("replyAll")));
  });
  ok = dispatcher.register_body("sent_archive_status", [](CommandArgs&& args, Responder responder) {
         responder.resolve(sent_archive_status(args.state->store, args.text("accountId")));
       }) && ok;
  return ok;
}

}  // namespace vyr
