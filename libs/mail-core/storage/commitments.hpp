// Commitments found in threads with a contact (`ai_commitments`).
#pragma once

#include <optional>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct Commitment {
  std::string id;
  std::string contact_addr;
  std::string message_id;
  std::string who = "them";
  std::string what;
  std::string due_hint;
  std::uint8_t confidence = 0;  // 0..100
  std::string status = "pending";  // "pending" | "done" | "dismissed" | "scheduled"
  std::string derived_event_id;
  std::int64_t created_at = 0;
  bool operator==(const Commitment&) const = default;
};

MailResult<Commitment> commitment_from_row(const Row& row);
// Exact contact address; pending first, then newest first.
MailResult<std::vector<Commitment>> list_commitments_for_contact(Connection& conn, std::string_view contact_addr);
MailResult<std::optional<Commitment>> get_commitment(Connection& conn, std::string_view id);
// Insert, or replace what and due_hint only: a commitment found again keeps the status the user
// gave it and its link to the event made from it.
MailResult<void> upsert_commitment(Connection& conn, const Commitment& c);
MailResult<void> delete_commitments_of_account(Connection& conn, std::string_view account_id);
// True when a row changed.
MailResult<bool> update_commitment_status(Connection& conn, std::string_view id, std::string_view status,
                                          std::string_view derived_event_id);

}  // namespace vyr::store
