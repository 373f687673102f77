// The commitment commands: extraction of one conversation's commitments through the assistant
// (the thread gathered from the store, the model's findings checked against it and stored with
// stable ids) and the settling of one stored commitment (done, dismissed, or turned into a
// calendar event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/storage/commitments.hpp"
#include "libs/mail-core/storage/store_lock.hpp"
#include "mail-ai/commitments/commitment_extraction.hpp"

namespace vyr {

struct AppState;

json::Ordered commitment_to_json(const store::Commitment& c);

namespace commitments {

// "cm-" and the FNV-1a of contact, message and wording with a separator between the fields.
std::string commitment_id(const store::Commitment& c);
// "ev-" and the FNV-1a of the commitment id.
std::string derived_event_id(std::string_view commitment_id);

// The due time of a hint written as a date ("2026-03-05", "2026/03/05": 09:00 local time) or a
// date and time ("2026-03-05 14:00", local time); absent for any other wording.
std::optional<std::int64_t> parse_due_hint(std::string_view hint);

// Text of an HTML body with its tags removed: a "<" opens, a ">" closes (never below zero), and only
// characters outside every tag are kept. Entities and white space stay as written.
std::string strip_tags(std::string_view html);

// The conversation as the extraction sees it: the account's messages whose trimmed subject
// equals the key (ASCII letters folded) and that the contact sent or received (a whole address of
// To), newest first, at most ten. Messages without a stored original or that cannot be parsed are
// left out.
MailResult<std::vector<ai::ThreadMessage>> gather_thread(store::Connection& conn, std::string_view account_id,
                                                         std::string_view addr, std::string_view thread_key);

// Stores the commitments (ids assigned; a commitment found again keeps its status and derived
// event) and answers them as stored. A commitment whose write fails is left out.
std::expected<std::vector<store::Commitment>, AiError> upsert_commitments(store::StoreMutex& store,
                                                                          const std::vector<store::Commitment>& found,
                                                                          std::int64_t now);

enum class Action { ToSchedule, Done, Dismiss };
std::optional<Action> action_from_name(std::string_view name);
CommandResponse commitment_action(store::StoreMutex& store, const std::string& id, Action action);

}  // namespace commitments

std::optional<CommandBody> commitment_command_body(std::string_view command);

}  // namespace vyr
