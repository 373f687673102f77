// New-mail notifications: enrich the messages the notification cursor reported (class, known
// correspondent), let the assistant's notification policy choose, then show one desktop
// notification and emit "mail://new" (payload: the message id) per chosen message.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state.hpp"
#include "app/sync/notifier.hpp"
#include "app/sync/sync_events.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/labels.hpp"

namespace vyr::sync {

enum class MailClass { Important, Notification, Newsletter, Promotion };
std::optional<MailClass> mail_class_from_name(std::string_view label);

enum class NotifyStrictness { All, Smart, ContactsOnly };

// A candidate as the policy sees it.
struct PolicyCandidate {
  NotifyCandidate base;
  std::optional<MailClass> mail_class;
  bool is_contact = false;
};

struct NotifyDecision {
  std::string message_id;
  bool notify = false;
  std::string reason;
};

using LabelRule = store::LabelRuleRow;

// The assistant's side of the decision (is_available, notify_strictness, notify_new_mail and the
// label rules it adds to the stored ones).
class NotifyPolicy {
 public:
  virtual ~NotifyPolicy() = default;
  virtual bool is_available() = 0;
  virtual asio::awaitable<std::expected<NotifyStrictness, AppError>> notify_strictness() = 0;
  // One decision per candidate, in the candidates' order. Must not touch the store.
  virtual std::vector<NotifyDecision> decide(const std::vector<PolicyCandidate>& candidates,
                                             const std::vector<LabelRule>& rules, NotifyStrictness strictness) = 0;
  // Built-in rules first, then the stored ones. The caller holds the store mutex.
  virtual MailResult<std::vector<LabelRule>> load_label_rules(store::Connection& conn) = 0;
};

// Where the chosen messages go.
struct NewMailOutputs {
  EventSink* events = nullptr;
  Notifier* desktop = nullptr;
  NotifyPolicy* policy = nullptr;  // none: the assistant is unavailable and every candidate is shown
};

// The part between the first "<" and the first ">" after it, trimmed; else the whole text trimmed.
std::string extract_angle_address(std::string_view text);

// Never fails; a poisoned store mutex, an unknown or disabled account or unreadable accounts show
// nothing. `account_id` is a local account id or "center:" + a mail-center account id.
asio::awaitable<void> notify_new_mail(NewMailOutputs out, AppState& state, std::string account_id,
                                      std::vector<NotifyCandidate> candidates);

// A NewMailNotifier for sync_and_notify over these outputs (which must outlive it).
NewMailNotifier make_new_mail_notifier(NewMailOutputs out, AppState& state);

// The application's notifier: desktop notifications and "mail://new" through the shell (it keeps
// the handle and the policy alive). What the sync_account command and the background loops hand to
// sync_and_notify. Without a policy every reported message is shown.
NewMailNotifier app_new_mail_notifier(std::shared_ptr<AppHandle> app, AppState& state,
                                      std::shared_ptr<NotifyPolicy> policy = nullptr);

}  // namespace vyr::sync
