/*
 * Maps a command name to its body: the two contact commands are answered here, and any other name
 * goes to the suggestion bodies and then to the thread-summary bodies, whose answer is returned as
 * is.
 */
#include "app/ai/contact_bodies.hpp"

#include <algorithm>

#include "app/ai/contacts.hpp"
#include "app/state.hpp"
#include "libs/common/clock.hpp"

namespace vyr {

std::optional<CommandBody> contact_command_body(std::string_view command) {
  if (command == "ai_contacts") {
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(contact_list(*a.state, a.opt_u32("limit"))); });
  }
  if (command == "ai_contact_profile") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      // A clock reading before 1970 is held at 0 when the caller gives no "now".
      const std::int64_t now = a.opt_i64("now").value_or(std::max<std::int64_t>(Clock::system().now_seconds(), 0));
      r.resolve(contact_profile(*a.state, a.text("addr"), now));
    });
  }
  if (auto body = suggestion_command_body(command)) return body;
  return thread_summary_command_body(command);
}

}  // namespace vyr
