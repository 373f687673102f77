#include "mail-ai/hooks/mail_ai_hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "libs/common/utf8.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/corehost/core_pairing.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "mail-ai/reconcile/reconcile.hpp"

namespace vyr::ai {
namespace fs = std::filesystem;

namespace {

AiError err(std::string code, std::string message) { return AiError{std::move(code), std::move(message)}; }
AiError config_lock_error() { return err("INTERNAL", "配置状态异常，请重启应用"); }
AiError setting_lock_error() { return err("INTERNAL", "lock"); }
AiError host_missing() { return err("AI_HOST", "AI host installation is not configured"); }
AiError background_denied() { return err("AI_SCOPE_DENIED", "Background mailbox is no longer authorized"); }
AiError claim_failed() { return err("AI_FACTS", "Cannot claim background work; no model request dispatched"); }

bool valid_environment(std::string_view env) {
  if (env.empty()) return false;
  for (unsigned char c : env)
    if (!(std::isalnum(c) || c == '_' || c == '-') || c >= 0x80) return false;
  return true;
}

bool valid_review_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!(c < 0x80 && (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':'))) return false;
  return true;
}

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// An open descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, AiError> validate_model_config(const AiConfig& config) {
  if (config.cloud_data_reviews.size() > 32) return std::unexpected(err("INVALID_ARGUMENT", "Invalid cloud data review identifiers"));
  for (const auto& id : config.cloud_data_reviews)
    if (!valid_review_id(id)) return std::unexpected(err("INVALID_ARGUMENT", "Invalid cloud data review identifiers"));
  const SlotConfig* slots[] = {&config.assistant, &config.summarizer, &config.embedding};
  const char* names[] = {"assistant", "summarizer", "embedding"};
  for (int i = 0; i < 3; ++i) {
    const SlotConfig& s = *slots[i];
    if (auto r = reject_managed_embeddings(i, s); !r) return std::unexpected(r.error());
    if (s.provider_id.empty() && s.model_id.empty() && s.base_url.empty() && s.format.empty()) continue;
    const std::string* members[] = {&s.provider_id, &s.model_id, &s.base_url, &s.format};
    const char* labels[] = {"服务商", "模型", "端点", "协议格式"};
    for (int m = 0; m < 4; ++m)
      if (blank(*members[m]))
        return std::unexpected(err("INVALID_ARGUMENT", std::string(names[i]) + " 槽位配置不完整：缺少" + labels[m]));
  }
  return {};
}

MailAiHooks::MailAiHooks(HooksInputs in)
    : origin_(std::move(in.account_origin)),
      transport_(std::move(in.transport)),
      activity_transport_(in.activity_transport ? std::move(in.activity_transport) : transport_),
      credentials_(std::move(in.credentials)),
      spawn_(std::move(in.spawn)),
      probe_origin_(std::move(in.probe_origin)) {
  auto ctx = std::make_shared<AccountContext>();
  ctx->origin = origin_;
  ctx->transport = transport_;
  ctx->clock = in.clock;
  ctx->credentials = credentials_;
  account_ = std::move(ctx);
}

CallHost MailAiHooks::call_host() const {
  CallHost c;
  c.host = const_cast<HostState*>(&host_);
  c.account_origin = origin_;
  c.account = account_;
  c.refresh_lock = refresh_lock_;
  c.config = config_;
  c.credentials = credentials_;
  {
    std::lock_guard lk(directory_mu_);
    c.directory = directory_;
  }
  c.spawn = spawn_;
  return c;
}

// ---- Installation -------------------------------------------------------------------------------

AssistantHooks::Result<void> MailAiHooks::install_host(const HostConfig& config) {
  const std::string dir = config.data_dir.string();
  if (dir.empty() || dir.front() != '/')
    return std::unexpected(err("INVALID_ARGUMENT", "private AI data directory must be absolute"));
  if (!valid_environment(config.environment)) return std::unexpected(err("INVALID_ARGUMENT", "invalid host environment"));

  // The core must start and pair before anything is created.
  {
    auto probe = corehost::spawn_core(corehost::probe_host_context(probe_origin_, "byok"), spawn_);
    if (!probe) return std::unexpected(err("AI_CORE", "Private core missing or fixed pairing rejected"));
    corehost::CoreConnection::shutdown(std::move(*probe));
  }

  const fs::path priv = config.data_dir / "ai-execution";
  const AiError alias = err("AI_HOST", "Private AI directory must not be an alias");
  const AiError unprotected = err("INTERNAL", "cannot protect private AI directory");
  if (priv.string().find('\0') != std::string::npos) return std::unexpected(unprotected);
  struct stat st {};
  if (::lstat(priv.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::unexpected(alias);
  std::error_code ec;
  fs::create_directories(priv, ec);
  if (ec) return std::unexpected(err("INTERNAL", "cannot create private AI directory"));

  // From here on the folder is reached through its descriptor only, so a name swapped for a
  // symbolic link after the check above is never followed.
  Fd dfd;
  dfd.fd = ::open(priv.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd.fd < 0) return std::unexpected(errno == ELOOP || errno == ENOTDIR ? alias : unprotected);
  int rc;
  do rc = ::fchmod(dfd.fd, 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(unprotected);
  if (::fstat(dfd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700)
    return std::unexpected(unprotected);
  const fs::path via = "/proc/self/fd/" + std::to_string(dfd.fd);
  const std::string file = config.environment + ".sqlite";

  auto journal = ExecutionJournal::open(via, file, host_.entropy());
  if (!journal) return std::unexpected(err("INTERNAL", "cannot open AI request journal"));
  if (auto r = open_draft_store(*drafts_, via, file); !r)
    return std::unexpected(err("AI_DRAFT_STORAGE", "Cannot open durable draft storage"));
  auto id = (*journal)->installation_id();
  if (!id) return std::unexpected(err("INTERNAL", "cannot load AI installation ID"));

  if (!host_.install(InstalledHost{config.environment, *id, *journal, config.mailboxes}))
    return std::unexpected(err("INTERNAL", "host already installed"));
  std::lock_guard lk(directory_mu_);
  directory_ = config.mailboxes;
  return {};
}

// ---- Executions ---------------------------------------------------------------------------------

AssistantHooks::Result<void> MailAiHooks::cancel_execution(const std::string& operation_id) {
  if (operation_id.empty() || operation_id.size() > 256) return std::unexpected(err("INVALID_ARGUMENT", "invalid operation ID"));
  auto principal = require_principal(host_);
  if (!principal) return std::unexpected(principal.error());
  auto r = ai::cancel_execution(host_, operation_id);
  if (!r) {
    if (r.error().code == "INTERNAL") return std::unexpected(err("INTERNAL", "Cannot record cancellation"));
    return std::unexpected(r.error());
  }
  return {};
}

void MailAiHooks::bump_execution_epoch() { ai::bump_execution_epoch(host_); }

AssistantHooks::Result<json::Value> MailAiHooks::reconcile_execution(const std::string& reference) {
  return reconcile_managed_request(ReconcileHost{&host_, origin_, activity_transport_}, reference);
}

AssistantHooks::Result<json::Value> MailAiHooks::execution_facts(const std::string& account_id) {
  return query_mailbox_facts(host_, account_id);
}

AssistantHooks::Result<std::shared_ptr<MailboxScopeGuard>> MailAiHooks::mailbox_scope(const std::string& account_id) {
  auto execution = register_execution(host_, ExecutionRequest{"mailbox:" + account_id, {account_id}, true, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  return std::make_shared<MailboxScopeGuard>(std::move(*execution));
}

AssistantHooks::Result<BackgroundClaim> MailAiHooks::claim_background_work(const std::string& account_id,
                                                                          const std::vector<std::string>& message_ids) {
  auto execution = register_execution(host_, ExecutionRequest{"mailbox:" + account_id, {account_id}, true, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  auto installed = host_.installed();
  if (!installed) return std::unexpected(host_missing());
  auto directory = std::dynamic_pointer_cast<const MailboxDirectory>(installed->mailboxes);

  auto [gate, marked] = host_.control()->gate.lock();
  if (marked || !(*execution)->check_gate()) return std::unexpected(background_denied());
  // Every message must sit in this mailbox before anything is recorded.
  for (const auto& id : message_ids) {
    if (!host_.installed()) return std::unexpected(host_missing());
    if (!directory) return std::unexpected(background_denied());
    auto owner = directory->message_mailbox(id);
    if (!owner || *owner != account_id) return std::unexpected(background_denied());
  }
  const Scope& s = (*execution)->scope();
  auto has_reference = [&](const std::vector<FactRecord>& facts, const std::string& ref) {
    for (const auto& f : facts)
      if (f.request_ref == ref) return true;
    return false;
  };
  BackgroundClaim out;
  std::vector<FactRecord> records;
  for (const auto& id : message_ids) {
    FactRecord f = background_claim_fact(s, id);
    const std::string& reference = f.request_ref;
    auto facts = installed->facts->list(s.principal, s.resource);
    if (!facts) return std::unexpected(claim_failed());
    if (has_reference(*facts, reference)) continue;
    if (!installed->facts->begin_dispatch(f)) {
      // Another claim may have won the race for this message.
      auto again = installed->facts->list(s.principal, s.resource);
      if (again && has_reference(*again, reference)) continue;
      return std::unexpected(claim_failed());
    }
    out.claimed.push_back(id);
    records.push_back(std::move(f));
  }
  out.scope = std::make_shared<BackgroundScope>(std::move(records), *execution, installed->facts);
  return out;
}

// ---- Pending drafts -----------------------------------------------------------------------------

AssistantHooks::Result<std::vector<DraftView>> MailAiHooks::pending_drafts() {
  auto principal = require_principal(host_);
  if (!principal) return std::unexpected(principal.error());
  auto installed = host_.installed();
  if (!installed) return std::unexpected(host_missing());
  auto eligible = installed->mailboxes ? installed->mailboxes->eligible_mailboxes()
                                       : std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
  if (!eligible) return std::unexpected(err("AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效"));
  auto facts = installed->facts->list(*principal, "");
  if (!facts) return std::unexpected(err("AI_FACTS", "Cannot query delivery facts"));
  auto drafts = drafts_->list(*principal);
  if (!drafts) return std::unexpected(drafts.error());
  std::vector<DraftView> out;
  for (auto& d : *drafts) {
    bool is_eligible = false;
    for (const auto& m : *eligible) is_eligible = is_eligible || m == d.account_id;
    if (!is_eligible) continue;
    std::string route = d.account_id.starts_with("center:") ? "center" : "smtp";
    std::string reference = route + "-" + d.id;
    bool dispatched = false;
    for (const auto& f : *facts)
      dispatched = dispatched || ((f.kind == "center" || f.kind == "smtp") && f.request_ref == reference);
    if (!dispatched) out.push_back(std::move(d));
  }
  return out;
}

AssistantHooks::Result<bool> MailAiHooks::discard_draft(const std::string& draft_id) {
  auto principal = require_principal(host_);
  if (!principal) return std::unexpected(principal.error());
  auto found = load_pending_draft(*drafts_, *principal, draft_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  if (auto r = drafts_->discard(*principal, draft_id); !r) return std::unexpected(r.error());
  return true;
}

// ---- Managed service ----------------------------------------------------------------------------

AssistantHooks::Result<ManagedStatus> MailAiHooks::managed_status() {
  ManagedClient client(origin_, transport_, account_, host_.session());
  return ai::managed_status(client, *refresh_lock_);
}

// ---- Model configuration ------------------------------------------------------------------------

AssistantHooks::Result<AiConfig> MailAiHooks::model_config() {
  auto [guard, marked] = config_->lock();
  if (marked) return std::unexpected(config_lock_error());
  return *guard;
}

AssistantHooks::Result<AiConfig> MailAiHooks::set_model_config(const AiConfig& config) {
  if (auto r = validate_model_config(config); !r) return std::unexpected(r.error());
  auto [guard, marked] = config_->lock();
  if (marked) return std::unexpected(config_lock_error());
  // A change of the accepted reviews revokes every execution started under the old ones; the
  // epoch advances while the configuration lock is held (configuration lock, then gate).
  if (guard->cloud_data_reviews != config.cloud_data_reviews) bump_execution_epoch();
  *guard = config;
  return config;
}

AssistantHooks::Result<SlotConfig> MailAiHooks::summarizer_slot() {
  SlotConfig slot;
  {
    auto [guard, marked] = config_->lock();
    if (marked) return std::unexpected(setting_lock_error());
    slot = guard->summarizer;
  }
  if (slot.model_id.empty())
    return std::unexpected(err("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"));
  return slot;
}

AssistantHooks::Result<void> MailAiHooks::set_provider_secret(SlotKind slot, const std::string& provider_id,
                                                              const std::string& secret) {
  if (provider_id == kManagedProviderId) return std::unexpected(err("INVALID_ARGUMENT", "VYR 托管使用登录会话，无需 API Key"));
  std::string item = "ai." + std::string(slot_kind_name(slot)) + "." + provider_id;
  std::string_view key = utf8::trim(secret);
  auto r = key.empty() ? credentials_->remove(item) : credentials_->set(item, key);
  if (!r) return std::unexpected(err("AI_UNAVAILABLE", "钥匙串不可用：" + r.error()));
  return {};
}

AssistantHooks::Result<ConnectionTest> MailAiHooks::test_connection(SlotKind slot, const SlotConfig& config) {
  if (config.provider_id.empty() || config.model_id.empty() || config.base_url.empty() || config.format.empty())
    return std::unexpected(err("INVALID_ARGUMENT", "请先选择服务商、模型与端点，再测试连接"));
  if (slot == SlotKind::Embedding) return std::unexpected(err("AI_NOT_AVAILABLE", "当前构建未包含 AI 助手模块，AI 功能未启用"));
  ModelSlot model_slot = slot == SlotKind::Assistant ? ModelSlot::Assistant : ModelSlot::Summarizer;
  auto call = prepare_core_call(call_host(), model_slot, config, "test_connection", {});
  if (!call) return std::unexpected(call.error());
  auto started = std::chrono::steady_clock::now();
  auto reply = run_text_completion(*call, "Reply with the single word: pong.", "<content>\nconnectivity-probe\n</content>",
                                   kCompletionBudget);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ConnectionTest out;
  out.latency_ms = std::uint64_t(std::max<std::int64_t>(0, elapsed.count()));
  if (reply) {
    out.ok = true;
    out.detail = "连接成功";
  } else {
    // Provider texts may echo keys: the detail passes the same redaction as every error text.
    out.detail = reply.error().code + ": " + redact_error_message(reply.error()).message;
  }
  return out;
}

// ---- Chat ---------------------------------------------------------------------------------------

std::shared_ptr<AssistantChat> MailAiHooks::chat_runner() {
  std::lock_guard lk(chat_mu_);
  return chat_;
}

bool MailAiHooks::set_chat(std::shared_ptr<AssistantChat> chat) {
  std::lock_guard lk(chat_mu_);
  if (chat_) return false;
  chat_ = std::move(chat);
  return true;
}

// ---- Autonomy, strictness, settings exchange ----------------------------------------------------

AssistantHooks::Result<AutonomyConfig> MailAiHooks::autonomy() {
  auto [guard, marked] = autonomy_.lock();
  if (marked) return std::unexpected(setting_lock_error());
  return *guard;
}

AssistantHooks::Result<AutonomyConfig> MailAiHooks::set_autonomy(const AutonomyConfig& config) {
  AutonomyConfig stored{config.level.value_or(AutonomyLevel::ConfirmAll), normalize_whitelist(config.whitelist)};
  auto [guard, marked] = autonomy_.lock();
  if (marked) return std::unexpected(setting_lock_error());
  *guard = stored;
  return stored;
}

AssistantHooks::Result<NotifyStrictness> MailAiHooks::notify_strictness() {
  auto [guard, marked] = strictness_.lock();
  if (marked) return std::unexpected(setting_lock_error());
  return *guard;
}

AssistantHooks::Result<NotifyStrictness> MailAiHooks::set_notify_strictness(NotifyStrictness value) {
  auto [guard, marked] = strictness_.lock();
  if (marked) return std::unexpected(setting_lock_error());
  *guard = value;
  return value;
}

void MailAiHooks::restore_settings(const AiSettings& settings) {
  // Each part on its own; a refused part or a broken lock skips only that part. The epoch never
  // advances here.
  if (settings.model_config && validate_model_config(*settings.model_config)) {
    auto [guard, marked] = config_->lock();
    if (!marked) *guard = *settings.model_config;
  }
  if (settings.autonomy) {
    if (auto a = autonomy_from_json(*settings.autonomy)) {
      AutonomyConfig stored{a->level.value_or(AutonomyLevel::ConfirmAll), normalize_whitelist(a->whitelist)};
      auto [guard, marked] = autonomy_.lock();
      if (!marked) *guard = std::move(stored);
    }
  }
  if (settings.notify_strictness) {
    if (auto s = notify_strictness_from_name(*settings.notify_strictness)) {
      auto [guard, marked] = strictness_.lock();
      if (!marked) *guard = *s;
    }
  }
  if (settings.glossary) {
    auto [guard, marked] = glossary_.lock();
    if (!marked) *guard = *settings.glossary;
  }
}

AiSettings MailAiHooks::export_settings() {
  AiSettings out;
  {
    auto [guard, marked] = config_->lock();
    if (!marked) out.model_config = *guard;
  }
  {
    auto [guard, marked] = autonomy_.lock();
    if (!marked) out.autonomy = autonomy_to_json(*guard);
  }
  {
    auto [guard, marked] = strictness_.lock();
    if (!marked) out.notify_strictness = std::string(notify_strictness_name(*guard));
  }
  {
    auto [guard, marked] = glossary_.lock();
    if (!marked) out.glossary = *guard;
  }
  return out;
}

void MailAiHooks::mark_setting_locks_broken() {
  config_->mark();
  autonomy_.mark();
  strictness_.mark();
  glossary_.mark();
}

}  // namespace vyr::ai
