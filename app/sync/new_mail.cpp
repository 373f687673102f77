#include "app/sync/new_mail.hpp"

#include <iostream>

#include "app/center/stored_accounts.hpp"
#include "libs/common/ascii.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::sync {

namespace {

// Account ids with this prefix name a mail-center account; the rest of the id is the center
// account id.
constexpr std::string_view kCenterPrefix = "center:";
constexpr std::string_view kSpaces = " \t\r\n\f\v";

// Returns a view into `s`, so it must not outlive that text; empty or all-space input gives an
// empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// The class comes from the name of the first label the store returns; a failed query, no label, or
// a name mail_class_from_name does not know gives no class.
std::optional<MailClass> class_of(store::Connection& conn, const std::string& message_id) {
  auto label = store::labels_of_message(conn, message_id);
  if (!label || !*label) return std::nullopt;
  return mail_class_from_name((*label)->first);
}

// Recipient fields of the account's live sent mail (at most 5000); a failing query gives none.
std::vector<std::string> sent_recipients(store::Connection& conn, const std::string& account_id) {
  auto rows = store::sent_recipient_addresses(conn, account_id);
  if (!rows) return {};
  return std::move(*rows);
}

bool recipients_contain(const std::vector<std::string>& fields, std::string_view from_addr) {
  auto wanted = trim(from_addr);
  for (const auto& field : fields) {
    std::size_t start = 0;
    // `i` runs one past the end so that the last piece, which has no separator after it, is
    // compared too.
    for (std::size_t i = 0; i <= field.size(); ++i) {
      if (i == field.size() || field[i] == ',' || field[i] == ';' || field[i] == '<' || field[i] == '>') {
        if (ascii::iequals(trim(std::string_view(field).substr(start, i - start)), wanted)) return true;
        start = i + 1;
      }
    }
  }
  return false;
}

// A sent item in the mail center's cached "/outbound" pages addressed to `from_addr`.
bool center_contact(store::Connection& conn, std::string_view center_id, std::string_view from_addr) {
  // Every failure here (settings, accounts, an unknown center id) gives false, so the sender is
  // just not treated as a contact.
  auto settings = store::list_settings(conn);
  if (!settings) return false;
  auto accounts = center::read_center_accounts(conn);
  if (!accounts) return false;
  // If several center accounts share the id, the last one listed is used.
  const center::Account* account = nullptr;
  for (const auto& a : *accounts)
    if (a.id == center_id) account = &a;
  if (!account) return false;
  // Only settings whose key starts with this prefix are cached pages of this center account; all
  // others are skipped.
  const std::string prefix = "mail-center:data:" + std::string(center_id) + ":cache:";
  const std::string wanted = extract_angle_address(from_addr);
  for (const auto& [key, value] : *settings) {
    if (!key.starts_with(prefix)) continue;
    auto cached = json::read(value);
    if (!cached || !cached->is_object()) continue;
    auto data = cached->find("data");
    if (data == cached->end() || !data->is_object()) continue;
    auto items = data->find("items");
    if (items == data->end() || !items->is_array()) continue;
    // An item counts only if its mailbox equals this account's email, its status is exactly "sent"
    // and its payload holds a "to" array; malformed entries are skipped, not treated as errors.
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto mailbox = item.find("mailbox");
      auto status = item.find("status");
      auto payload = item.find("payload");
      if (mailbox == item.end() || !mailbox->is_string() || mailbox->get<std::string>() != account->email) continue;
      if (status == item.end() || !status->is_string() || status->get<std::string>() != "sent") continue;
      if (payload == item.end() || !payload->is_object()) continue;
      auto to = payload->find("to");
      if (to == payload->end() || !to->is_array()) continue;
      for (const auto& r : *to)
        if (r.is_string() && ascii::iequals(extract_angle_address(r.get<std::string>()), wanted)) return true;
    }
  }
  return false;
}

}  // namespace

// Names must match exactly and case-sensitively; "Important" or any other text gives no class.
std::optional<MailClass> mail_class_from_name(std::string_view label) {
  if (label == "important") return MailClass::Important;
  if (label == "notification") return MailClass::Notification;
  if (label == "newsletter") return MailClass::Newsletter;
  if (label == "promotion") return MailClass::Promotion;
  return std::nullopt;
}

std::string extract_angle_address(std::string_view text) {
  auto open = text.find('<');
  if (open != std::string_view::npos) {
    auto close = text.find('>', open + 1);
    if (close != std::string_view::npos) return std::string(trim(text.substr(open + 1, close - open - 1)));
  }
  return std::string(trim(text));
}

namespace {

// Under the store mutex: the candidates to notify of an account that still exists and is enabled
// (the policy's choice when it is available, else all of them).
std::vector<NotifyCandidate> kept_candidates(store::Connection& conn, NotifyPolicy* policy, bool available,
                                             NotifyStrictness strictness, const std::string& account_id,
                                             std::vector<NotifyCandidate> candidates) {
  // A center account only has to be listed; a local account must be listed and not disabled, and
  // the last row with that id decides.
  const bool center = account_id.starts_with(kCenterPrefix);
  const std::string center_id = center ? account_id.substr(kCenterPrefix.size()) : std::string();
  if (center) {
    auto accounts = center::read_center_accounts(conn);
    if (!accounts) return {};
    bool found = false;
    for (const auto& a : *accounts) found = found || a.id == center_id;
    if (!found) return {};
  } else {
    auto accounts = store::list_accounts(conn);
    if (!accounts) return {};
    bool usable = false;
    for (const auto& a : *accounts)
      if (a.id == account_id) usable = !a.disabled;
    if (!usable) return {};
  }

  std::vector<NotifyCandidate> kept;
  // Without an available policy the candidates pass through unchanged, and no label rules, classes
  // or contacts are read.
  if (!available) {
    kept = std::move(candidates);
  } else {
    std::vector<LabelRule> rules;
    // Rules with an empty account id apply to every account; a failed load leaves the list empty
    // instead of failing the notification.
    if (auto loaded = policy->load_label_rules(conn)) {
      for (auto& r : *loaded)
        if (r.account_id.empty() || r.account_id == account_id) rules.push_back(std::move(r));
    }
    std::optional<std::vector<std::string>> recipients;  // read once, on first need
    std::vector<PolicyCandidate> enriched;
    enriched.reserve(candidates.size());
    for (const auto& c : candidates) {
      PolicyCandidate p{c, class_of(conn, c.message_id), false};
      if (center) {
        p.is_contact = center_contact(conn, center_id, c.from_addr);
      } else {
        // Read at most once for all candidates of a local account, whereas center accounts rescan
        // the cached pages for each candidate.
        if (!recipients) recipients = sent_recipients(conn, account_id);
        p.is_contact = recipients_contain(*recipients, c.from_addr);
      }
      enriched.push_back(std::move(p));
    }
    // Decisions are matched to candidates by position, not by message_id; candidates past the end
    // of a shorter decision list are dropped.
    auto decisions = policy->decide(enriched, rules, strictness);
    for (std::size_t i = 0; i < enriched.size() && i < decisions.size(); ++i)
      if (decisions[i].notify) kept.push_back(std::move(enriched[i].base));
  }
  return kept;
}

}  // namespace

asio::awaitable<void> notify_new_mail(NewMailOutputs out, AppState& state, std::string account_id,
                                      std::vector<NotifyCandidate> candidates) {
  NotifyPolicy* policy = out.policy;
  // `available` is false whenever `policy` is null, so kept_candidates dereferences the policy
  // only when it is set.
  const bool available = policy && policy->is_available();

  NotifyStrictness strictness = NotifyStrictness::All;
  if (policy) {
    // Asked before the store lock is taken, since it suspends; a failure falls back to Smart when
    // the policy is available, else to All.
    auto s = co_await policy->notify_strictness();
    strictness = s ? *s : (available ? NotifyStrictness::Smart : NotifyStrictness::All);
  }

  // A marked store notifies nothing.
  const std::vector<NotifyCandidate> kept = state.store.with_lock(
      [&](store::Connection& conn) {
        // `candidates` is moved into kept_candidates here and must not be used afterwards.
        return kept_candidates(conn, policy, available, strictness, account_id, std::move(candidates));
      },
      [] { return std::vector<NotifyCandidate>{}; });

  // Runs outside the lock. Each kept candidate gives one desktop notification, titled with its
  // sender or a fixed title when the sender is blank, and one event carrying the message id as a
  // JSON string. The result of emit is discarded.
  for (const auto& c : kept) {
    std::string title = trim(c.from_addr).empty() ? std::string("新邮件") : c.from_addr;
    if (out.desktop) out.desktop->show(title, c.subject);
    if (out.events) (void)out.events->emit("mail://new", json::write(json::Ordered(c.message_id)));
  }
}

NewMailNotifier make_new_mail_notifier(NewMailOutputs out, AppState& state) {
  // `out` holds raw pointers copied into the closure, so the sink, notifier and policy must
  // outlive every call.
  return [out, &state](const std::string& account_id, std::vector<NotifyCandidate> candidates) -> asio::awaitable<void> {
    co_await notify_new_mail(out, state, account_id, std::move(candidates));
  };
}

NewMailNotifier app_new_mail_notifier(std::shared_ptr<AppHandle> app, AppState& state, std::shared_ptr<NotifyPolicy> policy) {
  // `app` is declared before `sink` and `desktop`, so it is already set when they bind to *app in
  // the constructor.
  struct Outputs {
    std::shared_ptr<AppHandle> app;
    AppHandleEventSink sink;
    AppHandleNotifier desktop;
    std::shared_ptr<NotifyPolicy> policy;
    Outputs(std::shared_ptr<AppHandle> a, std::shared_ptr<NotifyPolicy> p)
        : app(std::move(a)), sink(*app), desktop(*app), policy(std::move(p)) {}
  };
  // Shared so that every copy of the returned notifier keeps the handle, both adapters and the
  // policy alive.
  auto outputs = std::make_shared<Outputs>(std::move(app), std::move(policy));
  // Without the assistant's policy every message the cursor reports is shown.
  AppState* raw_state = &state;
  // `state` is captured by pointer and must outlive the notifier.
  return [outputs, raw_state](const std::string& account_id, std::vector<NotifyCandidate> candidates) -> asio::awaitable<void> {
    co_await notify_new_mail(NewMailOutputs{&outputs->sink, &outputs->desktop, outputs->policy.get()}, *raw_state,
                             account_id, std::move(candidates));
  };
}

}  // namespace vyr::sync
