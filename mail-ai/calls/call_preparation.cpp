/*
 * Turns a model slot's configuration into a CallSetup for one core call. prepare_core_call checks
 * the principal and model, then pins the endpoint origin and path prefix with either the account
 * token or the provider key, and chooses the wire protocol. For every operation except a
 * connection test, it gathers the consented mailboxes into a check that runs once now and is
 * stored as the pre-send check. It then registers an execution and refuses the call if the epoch
 * or principal changed meanwhile. begin_mailbox_call narrows a prepared call to one mailbox's
 * execution and rebuilds the managed credentials around it.
 */
#include "mail-ai/calls/call_preparation.hpp"

#include <algorithm>

#include "libs/common/json_record.hpp"
#include "libs/common/utf8.hpp"

#include "mail-ai/callbacks/managed_credentials.hpp"
#include "mail-ai/callbacks/transport_worker.hpp"

namespace vyr::ai {

namespace {

const AiError kNotUrl{"INVALID_ARGUMENT", "端点必须是 http(s) URL"};
const AiError kKeyOverPlainHttp{"AI_ENDPOINT_INSECURE",
                                "API Key 不会经明文 http 发往本机以外的地址：请改用 https 端点，或清除该服务商的 API Key"};
const AiError kNotInstalled{"AI_HOST", "AI host installation is not configured"};
const AiError kConsent{"AI_GOOGLE_DATA_POLICY", "Gmail AI requires consent for this mailbox and the current model"};

const SlotConfig& slot_of(const AiConfig& config, ModelSlot slot) {
  return slot == ModelSlot::Assistant ? config.assistant : config.summarizer;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The Gmail AI authorisation check, run once at preparation and before every provider request.
struct GmailCheck {
  std::vector<std::string> consented_mailboxes;
  SlotConfig config;
  std::vector<std::string> data_review_ids;
  std::shared_ptr<const MailboxDirectory> directory;
  bool managed = false;
  ModelSlot slot = ModelSlot::Assistant;

  // Each step returns the directory's own failure text when a probe or lookup fails. A pause, a
  // missing agent authorisation on a managed call, or any change to a consented mailbox's slot
  // configuration or review list refuses the request.
  std::expected<void, std::string> operator()() const {
    auto paused = directory->gmail_probe_hit();
    if (!paused) return std::unexpected(paused.error());
    if (*paused) return std::unexpected(std::string("Gmail OAuth AI is currently paused"));
    if (managed) {
      auto clear = directory->gmail_probe_clear();
      if (!clear) return std::unexpected(clear.error());
      if (!*clear) return std::unexpected(std::string("Gmail OAuth agent authorization is required"));
    }
    for (const auto& id : consented_mailboxes) {
      auto snapshot = directory->require_consent(id);
      if (!snapshot) return std::unexpected(snapshot.error());
      // A consent withdrawn since preparation, seen as an empty snapshot, counts as a change, even
      // though preparation skipped mailboxes like that.
      if (!*snapshot || !(slot_of(**snapshot, slot) == config))
        return std::unexpected(std::string("Gmail AI consent changed"));
      // Every review id kept at preparation must still be in the mailbox's list; for example, a
      // kept "b" fails once the mailbox lists only "a".
      for (const auto& review : data_review_ids)
        if (!contains((*snapshot)->cloud_data_reviews, review)) return std::unexpected(std::string("Gmail AI consent changed"));
    }
    return {};
  }
};

// Whether the endpoint names plain http (the scheme in lower case, as the endpoint check wants it).
bool is_plain_http(std::string_view endpoint) { return utf8::trim(endpoint).starts_with("http://"); }

}  // namespace

std::string_view slot_name(ModelSlot slot) { return slot == ModelSlot::Assistant ? "assistant" : "summarizer"; }

std::string trim_end_char(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

std::expected<std::pair<std::string, std::string>, AiError> validate_endpoint_url(std::string_view endpoint,
                                                                                  bool carries_credentials) {
  std::string text = trim_end_char(endpoint, '/');
  if (text.empty()) return std::unexpected(kNotUrl);
  std::string origin = text, path;
  if (auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    if (auto slash = text.find('/', scheme_end + 3); slash != std::string::npos) {
      origin = text.substr(0, slash);
      path = text.substr(slash);
    }
  }
  // The scheme test is case-sensitive, and text without "://" stays whole and fails it.
  if (!origin.starts_with("https://") && !origin.starts_with("http://")) return std::unexpected(kNotUrl);
  auto canonical = corehost::canonical_origin(origin);
  if (!canonical) return std::unexpected(kNotUrl);
  // The origin is canonicalised first, so the credential rule sees a lower-case host and no
  // default port.
  if (carries_credentials && !corehost::origin_may_carry_credentials(*canonical)) return std::unexpected(kKeyOverPlainHttp);
  return std::pair{std::move(*canonical), std::move(path)};
}

std::expected<CallSetup, AiError> prepare_core_call(const CallHost& hooks, ModelSlot slot, const SlotConfig& config,
                                                    const std::string& operation,
                                                    const std::vector<std::string>& mailboxes) {
  HostState& host = *hooks.host;
  // The epoch is read before anything else and compared again once the execution is registered, so
  // any change to it during setup cancels the call.
  const std::uint64_t epoch = host.control()->epoch.load();
  auto principal = require_principal(host);
  if (!principal) return std::unexpected(principal.error());
  if (utf8::trim(config.model_id).empty()) return std::unexpected(AiError{"INVALID_ARGUMENT", "请先选择模型"});

  CallSetup call;
  auto& ctx = call.host_context;
  const bool managed = config.provider_id == kManagedProviderId;
  if (managed) {
    {
      // A managed call needs a signed-in session now; the token copied here is what a worker sends
      // when its job carries no credential source.
      auto [guard, marked] = host.session()->lock();
      if (marked) return std::unexpected(AiError{"INTERNAL", "lock"});
      if (!*guard) return std::unexpected(AiError{"AUTH_INVALID_TOKEN", "请先登录 VYR 账号"});
      ctx.managed_token = (*guard)->access_token;
    }
    // The managed endpoint is the account origin without trailing slashes plus the managed prefix,
    // validated like any other endpoint.
    auto endpoint = validate_endpoint_url(trim_end_char(hooks.account_origin, '/') + std::string(kManagedPathPrefix));
    if (!endpoint) return std::unexpected(endpoint.error());
    ctx.authorization = "managed";
    ctx.pinned_origin = endpoint->first;
    ctx.path_prefix = endpoint->second;
    ctx.product_key = "mail";
  } else {
    if (utf8::trim(config.base_url).empty() || utf8::trim(config.format).empty())
      return std::unexpected(AiError{"INVALID_ARGUMENT", "请先选择服务商与端点"});
    // The key is looked up as "ai.<slot>.<provider>", for example "ai.assistant.p" for provider
    // "p". A missing entry gives an empty key, while a store failure refuses the call.
    auto key = hooks.credentials->get("ai." + std::string(slot_name(slot)) + "." + config.provider_id);
    if (!key) return std::unexpected(AiError{"AI_UNAVAILABLE", "钥匙串不可用：" + key.error()});
    const std::string provider_key(*key ? utf8::trim(**key) : std::string_view());
    // A model server on the local network often needs no key: a plain http endpoint may be used
    // without one. Anywhere else a key is required, and a key never goes over plain http to
    // another machine.
    if (provider_key.empty() && !is_plain_http(config.base_url))
      return std::unexpected(AiError{"INVALID_ARGUMENT", "请先配置所选模型的 API Key"});
    // Whether a key is present decides if plain http to another machine is refused.
    auto endpoint = validate_endpoint_url(config.base_url, !provider_key.empty());
    if (!endpoint) return std::unexpected(endpoint.error());
    ctx.authorization = "byok";
    ctx.pinned_origin = endpoint->first;
    ctx.path_prefix = endpoint->second;
    ctx.provider_key = provider_key;
  }

  // Managed calls always use the chat protocol; an own provider's format must be one of the three
  // accepted names.
  std::string protocol = "openai_chat";
  if (!managed) {
    if (config.format != "openai_chat" && config.format != "openai_responses" && config.format != "anthropic_messages")
      // The value is named by its head and length: it came from the page and may be of any size.
      return std::unexpected(AiError{"INVALID_ARGUMENT", "不支持的协议格式 `" + json::echo_head(config.format) + "`" +
                                                             json::echo_size(config.format)});
    protocol = config.format;
  }

  // The review ids are copied under the configuration lock, and a marked lock refuses the call.
  auto copy_reviews = [&]() -> std::expected<void, AiError> {
    auto [guard, marked] = hooks.config->lock();
    if (marked) return std::unexpected(AiError{"INTERNAL", "配置状态异常，请重启应用"});
    ctx.data_review_ids = guard->cloud_data_reviews;
    return {};
  };
  // A connection test skips the installation, agent authorisation and consent checks and gets no
  // pre-send check; a managed test still carries the configured review ids.
  if (operation == "test_connection") {
    if (managed)
      if (auto copied = copy_reviews(); !copied) return std::unexpected(copied.error());
  } else {
    if (managed) {
      if (!host.installed()) return std::unexpected(kNotInstalled);
      auto clear = hooks.directory->gmail_probe_clear();
      if (!clear || !*clear) return std::unexpected(AiError{"GMAIL_AGENT_AUTH_REQUIRED", "请先启用 Gmail AI 授权"});
      if (auto copied = copy_reviews(); !copied) return std::unexpected(copied.error());
      if (ctx.data_review_ids.empty())
        return std::unexpected(AiError{"AI_CLOUD_DATA_CONSENT", "请先在 AI 设置中确认云端邮件处理说明"});
    }
    if (!host.installed()) return std::unexpected(kNotInstalled);
    std::vector<std::string> consented;
    // Example: configured reviews {"a","b"} and a mailbox listing {"b"} leave {"b"}, and each
    // further consented mailbox narrows the list again.
    for (const auto& id : mailboxes) {
      auto snapshot = hooks.directory->require_consent(id);
      // A lookup failure, or a consent given for a different configuration, refuses the call. A
      // mailbox without consent is skipped and is not checked before sending.
      if (!snapshot) return std::unexpected(kConsent);
      if (!*snapshot) continue;
      if (!(slot_of(**snapshot, slot) == config)) return std::unexpected(kConsent);
      std::erase_if(ctx.data_review_ids, [&](const std::string& r) { return !contains((*snapshot)->cloud_data_reviews, r); });
      consented.push_back(id);
    }
    // A managed call that touches consented mailboxes needs at least one review id common to all
    // of them.
    if (managed && !consented.empty() && ctx.data_review_ids.empty()) return std::unexpected(kConsent);
    GmailCheck check{std::move(consented), config, ctx.data_review_ids, hooks.directory, managed, slot};
    // The check runs once now, so a call that would fail its first pre-send check is refused at
    // setup.
    if (!check()) return std::unexpected(kConsent);
    ctx.pre_send_check = std::move(check);
  }

  auto execution = register_execution(host, ExecutionRequest{"operation:" + operation, {}, false, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  // The execution must also belong to the principal resolved at the start.
  if (host.control()->epoch.load() != epoch || (*execution)->scope().principal != *principal)
    return std::unexpected(AiError{"AI_CANCELLED", "Authorization changed during call setup"});
  // The credential source is bound to this execution, so its gate decides whether a token is
  // handed out or renewed.
  if (managed)
    ctx.managed_credentials = std::make_shared<corehost::ManagedCredentials>(host.session(), hooks.account,
                                                                             hooks.refresh_lock, *execution);
  call.wire = WireSettings{protocol, config.model_id, "json"};
  call.scope = (*execution)->scope();
  call.operation = operation;
  // Installation is read again here, and the fact store is taken from this reading.
  auto installed = host.installed();
  if (!installed) return std::unexpected(kNotInstalled);
  call.fact_store = installed->facts;
  call.execution = *execution;
  call.spawn = hooks.spawn;
  return call;
}

std::expected<CallSetup, AiError> begin_mailbox_call(const CallHost& hooks, ModelSlot slot, const SlotConfig& config,
                                                     const std::string& operation, const std::string& mailbox_id) {
  auto call = prepare_core_call(hooks, slot, config, operation, {mailbox_id});
  if (!call) return std::unexpected(call.error());
  // A second execution is registered for the mailbox, and it must share the first one's principal
  // and epoch.
  auto execution = register_execution(*hooks.host, ExecutionRequest{"mailbox:" + mailbox_id, {mailbox_id}, false, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  if ((*execution)->scope().principal != call->scope.principal || (*execution)->scope().epoch != call->scope.epoch)
    return std::unexpected(AiError{"AI_CANCELLED", "Execution changed during mailbox binding"});
  call->scope = (*execution)->scope();
  // The credentials are rebuilt so that token access and renewal follow the mailbox execution's
  // gate rather than the operation's.
  if (call->host_context.authorization == "managed")
    call->host_context.managed_credentials = std::make_shared<corehost::ManagedCredentials>(
        hooks.host->session(), hooks.account, hooks.refresh_lock, *execution);
  // From here on, the call's scope and execution are the mailbox's, and the call no longer holds
  // the operation's execution.
  call->execution = *execution;
  return call;
}

}  // namespace vyr::ai
