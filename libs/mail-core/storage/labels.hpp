// Message classes (labels), the user's corrections and the sender rules built from them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct LabelRuleRow {
  std::string id;
  std::string account_id;
  std::string match_kind;   // "from_addr" | "from_domain" | "subject_regex"
  std::string match_value;
  std::string label;
  bool builtin = false;
  std::uint32_t hits = 0;
  std::int64_t created_at = 0;
  bool operator==(const LabelRuleRow&) const = default;
};

struct UnlabelledMessage {
  std::string id;
  std::string from_addr;
  std::string from_name;
  std::string subject;
  std::string preview;
  bool has_attachments = false;
  bool operator==(const UnlabelledMessage&) const = default;
};

MailResult<void> upsert_message_label(Connection& conn, std::string_view message_id, std::string_view label,
                                      std::string_view source, std::int64_t at);
// (label, source) of the first label row SQLite returns, if any.
MailResult<std::optional<std::pair<std::string, std::string>>> labels_of_message(Connection& conn,
                                                                                std::string_view message_id);
MailResult<std::vector<std::string>> messages_by_label(Connection& conn, std::string_view folder_id,
                                                       std::string_view label, std::uint32_t limit);
MailResult<std::vector<UnlabelledMessage>> list_unlabelled(Connection& conn, std::string_view folder_id,
                                                           std::uint32_t limit);
MailResult<UnlabelledMessage> next_unlabelled_row(const Row& row);
MailResult<std::int64_t> count_labelled(Connection& conn, std::string_view folder_id);
// The folder's live (not deleted) messages: how many carry at least one label, and how many there are.
struct LabelCoverage {
  std::int64_t labelled = 0;
  std::int64_t total = 0;
  bool operator==(const LabelCoverage&) const = default;
};
MailResult<LabelCoverage> label_coverage(Connection& conn, std::string_view folder_id);
// Removes every label of the message except `label` (a user's label replaces the others).
MailResult<void> delete_other_labels(Connection& conn, std::string_view message_id, std::string_view label);
MailResult<void> record_label_correction(Connection& conn, std::string_view message_id, std::string_view from_addr,
                                         std::string_view old_label, std::string_view new_label, std::int64_t at);
MailResult<std::vector<std::string>> recent_corrections(Connection& conn, std::string_view from_addr,
                                                        std::string_view new_label);
MailResult<std::vector<LabelRuleRow>> load_label_rules(Connection& conn);
MailResult<LabelRuleRow> next_label_rule_row(const Row& row);
MailResult<void> upsert_label_rule(Connection& conn, std::string_view id, std::string_view account_id,
                                   std::string_view match_kind, std::string_view match_value, std::string_view label,
                                   bool builtin, std::int64_t created_at);
MailResult<std::int64_t> delete_label_rule(Connection& conn, std::string_view rule_id);  // never a built-in rule
// The rules of one account (the empty id names the global rules).
MailResult<void> delete_label_rules_of_account(Connection& conn, std::string_view account_id);
MailResult<std::int64_t> bump_label_rule_hits(Connection& conn, std::string_view rule_id);

}  // namespace vyr::store
