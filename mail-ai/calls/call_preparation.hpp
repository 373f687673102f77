// Preparing a model call: which provider and model serve it, the user's key or the account's
// token, the endpoint and wire protocol, the accepted cloud-data reviews, the Gmail consent of
// every mailbox it may read, and the execution it runs under. The result goes to the core calls.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/account/account.hpp"
#include "mail-ai/calls/call_setup.hpp"

namespace vyr::ai {

// One model slot of the assistant configuration.
struct SlotConfig {
  std::string provider_id;  // "vyr-managed" for the managed model service
  std::string model_id;
  std::string base_url;
  std::string format;
  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

struct AiConfig {
  SlotConfig assistant;
  SlotConfig summarizer;
  SlotConfig embedding;
  std::vector<std::string> cloud_data_reviews;
};

inline constexpr std::string_view kManagedProviderId = "vyr-managed";
inline constexpr std::string_view kManagedPathPrefix = "/api/v1/products/managed/v1";

enum class ModelSlot { Assistant, Summarizer };
std::string_view slot_name(ModelSlot slot);

// The application's mailbox directory as call preparation needs it.
class MailboxDirectory : public MailboxAuthority {
 public:
  // The consent snapshot of a Gmail app-password mailbox; nothing for mailboxes that need none.
  virtual std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string& mailbox_id) const = 0;
  // Yes: the Gmail agent authorisation that managed calls need is in place.
  virtual std::expected<bool, std::string> gmail_probe_clear() const = 0;
  // Yes: assistant access to Gmail OAuth mailboxes is paused.
  virtual std::expected<bool, std::string> gmail_probe_hit() const = 0;
  // The mailbox that holds a message when the assistant may use it; "mailbox unavailable" otherwise.
  virtual std::expected<std::string, std::string> message_mailbox(const std::string& message_id) const {
    return std::unexpected(std::string("mailbox unavailable"));
  }
  // The same for several messages, one answer per id in order (by default one lookup each).
  virtual std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) const {
    std::vector<std::expected<std::string, std::string>> out;
    for (const auto& id : ids) out.push_back(message_mailbox(id));
    return out;
  }
};

// What preparation reads of the assistant hooks state.
struct CallHost {
  HostState* host = nullptr;
  std::string account_origin;  // readers drop trailing "/"
  std::shared_ptr<const AccountContext> account;
  std::shared_ptr<std::mutex> refresh_lock;  // account_refresh_lock
  std::shared_ptr<MarkedMutex<AiConfig>> config;
  std::shared_ptr<const SecretAccess> credentials;
  std::shared_ptr<const MailboxDirectory> directory;
  corehost::SpawnOptions spawn;  // handed to every prepared call
};

// (origin, path) of an endpoint. The origin is canonical (lower-case scheme and host, default port
// dropped). INVALID_ARGUMENT "端点必须是 http(s) URL" for anything else than an http(s) URL; when
// the requests will carry a key or token, plain http is accepted only for this machine, else
// AI_ENDPOINT_INSECURE (a key never travels over plain http to another host).
std::expected<std::pair<std::string, std::string>, AiError> validate_endpoint_url(std::string_view endpoint,
                                                                                  bool carries_credentials = true);
std::string trim_end_char(std::string_view text, char c);

std::expected<CallSetup, AiError> prepare_core_call(const CallHost& hooks, ModelSlot slot, const SlotConfig& config,
                                                    const std::string& operation,
                                                    const std::vector<std::string>& mailboxes);
std::expected<CallSetup, AiError> begin_mailbox_call(const CallHost& hooks, ModelSlot slot, const SlotConfig& config,
                                                     const std::string& operation, const std::string& mailbox_id);

}  // namespace vyr::ai
