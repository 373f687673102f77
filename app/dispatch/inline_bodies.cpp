// The three bodies that live in the dispatcher itself.
#include "app/ai/gmail_consent.hpp"
#include "app/dispatch/bodies.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/settings.hpp"

#ifndef VYR_BUILD_COMMIT
#define VYR_BUILD_COMMIT "0000000"
#endif

namespace vyr::dispatch {
namespace {

constexpr std::string_view kAppName = "VYR Mail";
constexpr std::string_view kAppVersion = "0.3.0";
constexpr std::string_view kWebsite = "https://brovane.com";

}  // namespace

void body_ping(CommandArgs&&, Responder responder) {
  static const std::string pong = CommandResponse::success("pong").to_json();
  responder.resolve_json(pong);
}

void body_app_about(CommandArgs&&, Responder responder) {
  static const std::string about = [] {
    json::Ordered data = json::Ordered::object();
    data["name"] = kAppName;
    data["version"] = kAppVersion;
    data["commit"] = VYR_BUILD_COMMIT;
    data["website"] = kWebsite;
    return CommandResponse::success(std::move(data)).to_json();
  }();
  responder.resolve_json(about);
}

namespace {

// The consent listing under the store mutex; the answer is sent after the mutex is released.
CommandResponse consent_status(AppState& state) {
  return state.store.with_lock(
      [&](store::Connection& conn) {
        auto accounts = store::list_accounts(conn);
        if (!accounts) return CommandResponse::failure(app_error_from_mail(accounts.error()));
        json::Ordered entries = json::Ordered::array();
        for (const auto& account : *accounts) {
          if (account.disabled || account.auth_method != AuthMethod::GmailAppPassword ||
              !is_gmail_app_password_config(account)) {
            continue;
          }
          // The consent row is keyed by the account id, as the consent command writes it.
          auto row = store::get_setting(conn, std::string(kGmailConsentKeyPrefix) + account.id);
          if (!row) return CommandResponse::failure(app_error_from_mail(row.error()));
          auto snapshot = gmail_ai_consent_snapshot(conn, account);
          if (!snapshot) return CommandResponse::failure(app_error_from_mail(snapshot.error()));
          json::Ordered entry = json::Ordered::object();
          entry["accountId"] = account.id;
          entry["email"] = account.email;
          entry["granted"] = row->has_value();
          entry["active"] = snapshot->has_value();
          entries.push_back(std::move(entry));
        }
        json::Ordered data = json::Ordered::object();
        data["accounts"] = std::move(entries);
        return CommandResponse::success(std::move(data));
      },
      [] { return CommandResponse::failure(app_error_from_mail(store::store_lock_error())); });
}

}  // namespace

void body_gmail_ai_consent_status(CommandArgs&& args, Responder responder) {
  // The assistant layer reports itself available in this system, so the listing always runs.
  responder.resolve(consent_status(*args.state));
}

}  // namespace vyr::dispatch
