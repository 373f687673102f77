/*
 * Implements the application's assistant hooks on top of one HostState. That state holds the
 * session, the execution control with its epoch and cancellations, and the installed-host record,
 * and it is shared with the voice service, the send road and every call snapshot. install_host
 * must succeed first: the operations that read the installed record answer AI_HOST until then.
 * Model configuration, autonomy, notification strictness and glossary each sit behind their own
 * marked mutex. A marked lock makes getters and setters fail and makes settings exchange skip that
 * part. Most operations only forward to feature functions, passing host bundles built per call.
 */
#include "mail-ai/hooks/mail_ai_hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/chat/assistant_chat.hpp"
#include "mail-ai/classify/hooks_model.hpp"
#include "mail-ai/classify/label_rules.hpp"
#include "mail-ai/classify/suggestions.hpp"
#include "mail-ai/corehost/core_pairing.hpp"
#include "mail-ai/digest/digest.hpp"
#include "mail-ai/journal/execution_journal.hpp"
#include "mail-ai/reconcile/reconcile.hpp"
#include "mail-ai/voice/dictation.hpp"
#include "mail-ai/voice/portaudio_input.hpp"

namespace vyr::ai {
namespace fs = std::filesystem;

namespace {

AiError err(std::string code, std::string message) { return AiError{std::move(code), std::move(message)}; }
// The configuration lock's failure carries a user-facing text. The other setting locks answer with
// the bare text "lock".
AiError config_lock_error() { return err("INTERNAL", "配置状态异常，请重启应用"); }
AiError setting_lock_error() { return err("INTERNAL", "lock"); }
AiError host_missing() { return err("AI_HOST", "AI host installation is not configured"); }
AiError background_denied() { return err("AI_SCOPE_DENIED", "Background mailbox is no longer authorized"); }
AiError claim_failed() { return err("AI_FACTS", "Cannot claim background work; no model request dispatched"); }

// The environment becomes the stem of "<environment>.sqlite" in install_host, so only ASCII
// letters, digits, '_' and '-' pass. For example, "prod-1" passes, while "../x" fails on '.' and
// "" fails at once. The c >= 0x80 test rejects every non-ASCII byte whatever std::isalnum answers
// for it.
bool valid_environment(std::string_view env) {
  if (env.empty()) return false;
  for (unsigned char c : env)
    if (!(std::isalnum(c) || c == '_' || c == '-') || c >= 0x80) return false;
  return true;
}

// Takes 1 to 128 ASCII bytes drawn from letters, digits and "-._:". For example, "review:v2.1"
// passes, and a 129-byte id fails before any byte is looked at. The c < 0x80 test comes first, so
// std::isalnum never decides for a non-ASCII byte.
bool valid_review_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!(c < 0x80 && (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':'))) return false;
  return true;
}

// A string of only whitespace counts as blank, as utf8::trim defines it.
bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// An open descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Checks the configuration before it is stored. There must be at most 32 review ids, each passing
// valid_review_id. Each slot then goes through reject_managed_embeddings with its index (0
// assistant, 1 summarizer, 2 embedding). A slot whose four members are all empty is unconfigured
// and skipped. Otherwise every member must be non-blank, and the first blank one is named in the
// error.
std::expected<void, AiError> validate_model_config(const AiConfig& config) {
  if (config.cloud_data_reviews.size() > 32) return std::unexpected(err("INVALID_ARGUMENT", "Invalid cloud data review identifiers"));
  for (const auto& id : config.cloud_data_reviews)
    if (!valid_review_id(id)) return std::unexpected(err("INVALID_ARGUMENT", "Invalid cloud data review identifiers"));
  // slots, names and labels are index-aligned, so names[i] and labels[m] describe slots[i] and
  // members[m].
  const SlotConfig* slots[] = {&config.assistant, &config.summarizer, &config.embedding};
  const char* names[] = {"assistant", "summarizer", "embedding"};
  for (int i = 0; i < 3; ++i) {
    const SlotConfig& s = *slots[i];
    if (auto r = reject_managed_embeddings(i, s); !r) return std::unexpected(r.error());
    // Skipping uses empty(), but completeness uses blank(). A slot whose only filled member is "
    // " is therefore not skipped, and it fails on the first blank member. For example, with only
    // base_url " ", the failure names the provider label.
    if (s.provider_id.empty() && s.model_id.empty() && s.base_url.empty() && s.format.empty()) continue;
    const std::string* members[] = {&s.provider_id, &s.model_id, &s.base_url, &s.format};
    const char* labels[] = {"服务商", "模型", "端点", "协议格式"};
    for (int m = 0; m < 4; ++m)
      if (blank(*members[m]))
        return std::unexpected(err("INVALID_ARGUMENT", std::string(names[i]) + " 槽位配置不完整：缺少" + labels[m]));
  }
  return {};
}

// activity_transport_ falls back to the main transport when none is supplied. The account context
// built below shares origin, transport, clock and credentials with the rest of the hooks.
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
  // Account jobs run on the shared runtime's blocking pool, never on the calling thread.
  session_features_.account.spawn = [](std::function<void()> job) {
    return Runtime::shared().spawn_blocking(std::move(job));
  };
  activity_.clock = in.clock;
  // Dictation shares the account session, the execution control and the account lock; its uploads
  // go over the single-attempt transport (an upload is never sent twice by a retry). The
  // microphone is opened only when a dictation starts.
  voice_ = std::make_shared<voice::VoiceService>(voice::VoiceDeps{
      origin_, activity_transport_, account_, host_.session(), host_.control(), refresh_lock_,
      in.audio ? std::move(in.audio) : voice::make_portaudio_input(), in.clock});
  session_features_.account.voice = voice_->slot();
  SendRoadDeps send;
  send.host = &host_;
  send.drafts = drafts_;
  // The send road reads autonomy at the moment it asks. A marked autonomy lock yields nullopt
  // instead of a value.
  send.autonomy = [this]() -> std::optional<AutonomyConfig> {
    auto [guard, marked] = autonomy_.lock();
    if (marked) return std::nullopt;
    return *guard;
  };
  send.clock = in.clock;
  // The lambda captures the log pointer by value, so the log stays alive as long as the lambda.
  // Milliseconds are converted to whole seconds: for example, 1500 ms becomes 1, and 0 or a
  // negative time becomes 0.
  send.activity = [log = activity_.log](SendActivity entry) {
    log->push(ActivityEntry{std::move(entry.operation), std::move(entry.message),
                            entry.time_ms > 0 ? static_cast<std::uint64_t>(entry.time_ms / 1000) : 0,
                            entry.characters, entry.redacted, entry.kind});
  };
  send_ = std::make_unique<SendRoad>(std::move(send));
  // The new-mail step classifies unlabelled messages by the label rules, and the phishing review
  // writes its verdict to the activity log.
  // The compiled rules are kept while the rows that shape them stay the same (hit counts aside):
  // compiling the patterns costs more than the step itself for a message or two.
  struct RuleCache {
    std::mutex mutex;
    std::vector<store::LabelRuleRow> rows;
    std::shared_ptr<const CompiledRules> compiled;
  };
  auto cache = std::make_shared<RuleCache>();
  mail_checks_.classify_by_rules = [cache](const std::vector<store::LabelRuleRow>& rows,
                                           const std::vector<NotifyCandidate>& candidates) {
    // Every field is compared except the hit counts, so a rule that only gained hits keeps the
    // cached compilation.
    auto same_shape = [](const store::LabelRuleRow& a, const store::LabelRuleRow& b) {
      return a.id == b.id && a.account_id == b.account_id && a.match_kind == b.match_kind &&
             a.match_value == b.match_value && a.label == b.label && a.builtin == b.builtin;
    };
    std::shared_ptr<const CompiledRules> compiled;
    {
      std::lock_guard lock(cache->mutex);
      // The four-iterator std::equal also compares lengths. A cache hit therefore needs the same
      // rows in the same order: reordering, adding or removing a row forces a recompile.
      if (cache->compiled && std::equal(rows.begin(), rows.end(), cache->rows.begin(), cache->rows.end(), same_shape))
        compiled = cache->compiled;
    }
    // Compilation runs outside the lock. Two threads that both miss may compile at once, and the
    // last one to store its result wins the cache.
    if (!compiled) {
      std::vector<LabelRule> rules;
      for (const auto& row : rows) {
        // Rows that label_rule_from_row cannot turn into a rule are left out of the compilation.
        // They still go into cache->rows, so the same input hits next time.
        if (auto rule = label_rule_from_row(row)) rules.push_back(std::move(*rule));
      }
      compiled = std::make_shared<const CompiledRules>(compile_label_rules(rules));
      std::lock_guard lock(cache->mutex);
      cache->rows = rows;
      cache->compiled = compiled;
    }
    // The result has one entry per candidate, in candidate order, and nullopt where no rule
    // matched.
    std::vector<std::optional<MailClass>> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) {
      auto hit = apply_label_rules(*compiled, c.message_id, c.from_addr, c.subject);
      out.push_back(hit ? std::optional<MailClass>(hit->mail_class) : std::nullopt);
    }
    return out;
  };
  mail_checks_.record_activity = [this](std::uint32_t kind, std::string_view operation, std::uint64_t amount,
                                        std::string message) {
    record_activity(static_cast<std::uint8_t>(kind), operation, amount, std::move(message));
  };
}

// Takes a snapshot of the shared pointers a core call needs. directory_ is copied under
// directory_mu_ because install_host writes it. The host pointer is cast to non-const so that
// calls can register executions against the state from a const method.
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
  // The data directory must be absolute, that is, start with '/', and the environment must pass
  // valid_environment. Nothing is touched on disk before both checks.
  const std::string dir = config.data_dir.string();
  if (dir.empty() || dir.front() != '/')
    return std::unexpected(err("INVALID_ARGUMENT", "private AI data directory must be absolute"));
  if (!valid_environment(config.environment)) return std::unexpected(err("INVALID_ARGUMENT", "invalid host environment"));

  // The core must start and pair before anything is created.
  {
    // The core is spawned with a probe context and shut down at once. A core that cannot start or
    // pair fails the install before any folder or file exists.
    auto probe = corehost::spawn_core(corehost::probe_host_context(probe_origin_, "byok"), spawn_);
    if (!probe) return std::unexpected(err("AI_CORE", "Private core missing or fixed pairing rejected"));
    corehost::CoreConnection::shutdown(std::move(*probe));
  }

  const fs::path priv = config.data_dir / "ai-execution";
  const AiError alias = err("AI_HOST", "Private AI directory must not be an alias");
  const AiError unprotected = err("INTERNAL", "cannot protect private AI directory");
  // A NUL byte would cut the path short at the C calls below, so such a path is refused outright.
  if (priv.string().find('\0') != std::string::npos) return std::unexpected(unprotected);
  struct stat st {};
  // lstat does not follow links, so an existing link, file or other non-directory at this name is
  // reported as an alias. A missing name, where lstat fails, falls through to creation.
  if (::lstat(priv.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::unexpected(alias);
  std::error_code ec;
  // create_directories also creates missing parents, and it succeeds when the folder already
  // exists.
  fs::create_directories(priv, ec);
  if (ec) return std::unexpected(err("INTERNAL", "cannot create private AI directory"));

  // From here on the folder is reached through its descriptor only, so a name swapped for a
  // symbolic link after the check above is never followed.
  Fd dfd;
  // O_NOFOLLOW fails with ELOOP when the last component is a link, and O_DIRECTORY fails with
  // ENOTDIR on a non-directory. Both are reported as an alias, and every other failure as
  // unprotected.
  dfd.fd = ::open(priv.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd.fd < 0) return std::unexpected(errno == ELOOP || errno == ENOTDIR ? alias : unprotected);
  int rc;
  // fchmod is retried while a signal interrupts it (EINTR). Any other failure ends the install.
  do rc = ::fchmod(dfd.fd, 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(unprotected);
  // The mode is re-read from the descriptor and must be exactly 0700 under the 07777 mask. Any
  // setuid, setgid or sticky bit, or any group or other bit, is refused.
  if (::fstat(dfd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700)
    return std::unexpected(unprotected);
  // The journal and the draft store are opened through this /proc/self/fd path. Their files are
  // therefore created inside the folder the descriptor was checked on, not through the name.
  const fs::path via = "/proc/self/fd/" + std::to_string(dfd.fd);
  // The journal and the draft store are both opened under the same "<environment>.sqlite" name in
  // that folder.
  const std::string file = config.environment + ".sqlite";

  auto journal = ExecutionJournal::open(via, file, host_.entropy());
  if (!journal) return std::unexpected(err("INTERNAL", "cannot open AI request journal"));
  if (auto r = open_draft_store(*drafts_, via, file); !r)
    return std::unexpected(err("AI_DRAFT_STORAGE", "Cannot open durable draft storage"));
  auto id = (*journal)->installation_id();
  if (!id) return std::unexpected(err("INTERNAL", "cannot load AI installation ID"));

  // A second install is refused here with INTERNAL "host already installed". The installed record
  // and directory_ stay as they were.
  if (!host_.install(InstalledHost{config.environment, *id, *journal, config.mailboxes}))
    return std::unexpected(err("INTERNAL", "host already installed"));
  // directory_ is set after the installed record and under directory_mu_, the lock call_host reads
  // it under.
  std::lock_guard lk(directory_mu_);
  directory_ = config.mailboxes;
  return {};
}

// ---- Executions ---------------------------------------------------------------------------------

AssistantHooks::Result<bool> MailAiHooks::cancel_execution(const std::string& operation_id) {
  // Operation ids must be 1 to 256 bytes. The principal is checked first, so a call with no
  // session and no installed host fails with that error before any cancellation is recorded.
  if (operation_id.empty() || operation_id.size() > 256) return std::unexpected(err("INVALID_ARGUMENT", "invalid operation ID"));
  auto principal = require_principal(host_);
  if (!principal) return std::unexpected(principal.error());
  auto r = ai::cancel_execution(host_, operation_id);
  if (!r) {
    // Every INTERNAL failure from the registry, whichever lock text it carries, reaches the caller
    // as one "Cannot record cancellation". Other codes pass through unchanged.
    if (r.error().code == "INTERNAL") return std::unexpected(err("INTERNAL", "Cannot record cancellation"));
    return std::unexpected(r.error());
  }
  return *r;
}

// Advances the shared epoch and cancels every live execution, as ai::bump_execution_epoch does.
void MailAiHooks::bump_execution_epoch() { ai::bump_execution_epoch(host_); }

AssistantHooks::Result<json::Value> MailAiHooks::reconcile_execution(const std::string& reference) {
  return reconcile_managed_request(ReconcileHost{&host_, origin_, activity_transport_}, reference);
}

AssistantHooks::Result<json::Value> MailAiHooks::execution_facts(const std::string& account_id) {
  return query_mailbox_facts(host_, account_id);
}

AssistantHooks::Result<std::shared_ptr<MailboxScopeGuard>> MailAiHooks::mailbox_scope(const std::string& account_id) {
  // Registers a background execution for this mailbox alone, with no operation id, so its id is a
  // fresh UUID. For example, account "a1" gives resource "mailbox:a1" and mailboxes {"a1"}.
  auto execution = register_execution(host_, ExecutionRequest{"mailbox:" + account_id, {account_id}, true, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  return std::make_shared<MailboxScopeGuard>(std::move(*execution));
}

AssistantHooks::Result<std::vector<store::Commitment>> MailAiHooks::extract_commitments(
    const std::string& contact, const std::vector<ThreadMessage>& thread, const std::optional<Scope>& initiating) {
  return extract_commitments_from_thread(*this, contact, thread, initiating);
}

AssistantHooks::Result<std::vector<store::Commitment>> MailAiHooks::extract_commitments_unscoped(
    const std::string& contact, const std::vector<ThreadMessage>& thread) {
  return extract_commitments_from_thread(*this, contact, thread, std::nullopt);
}

AssistantHooks::Result<BackgroundClaim> MailAiHooks::claim_background_work(const std::string& account_id,
                                                                          const std::vector<std::string>& message_ids) {
  // Registration happens before the gate lock below is taken, because registering takes the
  // execution gate lock itself.
  auto execution = register_execution(host_, ExecutionRequest{"mailbox:" + account_id, {account_id}, true, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  auto installed = host_.installed();
  if (!installed) return std::unexpected(host_missing());
  // The cast is null when the installed authority is not a MailboxDirectory. A non-empty message
  // list is then denied.
  auto directory = std::dynamic_pointer_cast<const MailboxDirectory>(installed->mailboxes);

  // The gate lock is held until return. The gate check, the ownership check and the claim writes
  // therefore run with no other holder of that lock in between. A marked lock or a failed gate
  // denies the claim before anything is written.
  auto [gate, marked] = host_.control()->gate.lock();
  if (marked || !(*execution)->check_gate()) return std::unexpected(background_denied());
  // Every message must sit in this mailbox before anything is recorded.
  if (!message_ids.empty()) {
    if (!host_.installed()) return std::unexpected(host_missing());
    if (!directory) return std::unexpected(background_denied());
    // Each id gets an optional owner. One unknown or foreign message denies the whole call, with
    // nothing written. For example, owners {"a1", nullopt} for account "a1" are denied.
    auto owners = directory->message_mailboxes(message_ids);
    for (const auto& owner : owners)
      if (!owner || *owner != account_id) return std::unexpected(background_denied());
  }
  const Scope& s = (*execution)->scope();
  // A message is taken when it has no claim yet or its last claim was booked failed (one keyed
  // lookup per message, whatever the mailbox's history); the claims are written together.
  std::vector<std::string> ids;
  std::vector<FactRecord> wanted;
  for (const auto& id : message_ids) {
    const std::string reference = background_claim_fact(s, id).request_ref;
    // background_claim_to_dispatch looks at the current fact for the message's claim reference. It
    // yields a record to dispatch, or nothing, in which case the message is skipped. ids and
    // wanted stay index-aligned for the loop below.
    auto f = background_claim_to_dispatch(s, id, installed->facts->get(s.principal, s.resource, reference));
    if (!f) continue;
    ids.push_back(id);
    wanted.push_back(std::move(*f));
  }
  // written[i] tells whether wanted[i] was stored, so the two vectors are walked together.
  auto written = installed->facts->begin_dispatches(wanted);
  BackgroundClaim out;
  std::vector<FactRecord> records;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!written[i]) {
      // Another claim may have won the race for this message.
      auto now = installed->facts->get(s.principal, s.resource, wanted[i].request_ref);
      // A message whose write failed is skipped only when a non-failed claim now stands with an
      // attempt at least as high as ours. For example, ours is attempt 2 and a dispatched attempt
      // 2 is found. Any other outcome ends the call with AI_FACTS.
      if (now && now->state != FactState::Failed && now->attempt >= wanted[i].attempt) continue;
      return std::unexpected(claim_failed());
    }
    out.claimed.push_back(ids[i]);
    records.push_back(std::move(wanted[i]));
  }
  // The scope holds only the records actually written, together with the execution and the fact
  // store. An empty message list gives an empty claim with a scope holding no records.
  out.scope = std::make_shared<BackgroundScope>(std::move(records), *execution, installed->facts);
  return out;
}

// ---- Pending drafts -----------------------------------------------------------------------------

AssistantHooks::Result<std::vector<DraftView>> MailAiHooks::pending_drafts() {
  // Lists the principal's pending drafts. A draft whose mailbox is not eligible is dropped.
  // Without a mailbox authority the eligible list is empty, so no draft is listed.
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
    // Eligibility is a linear search of the eligible list for the draft's account id.
    for (const auto& m : *eligible) is_eligible = is_eligible || m == d.account_id;
    if (!is_eligible) continue;
    const std::string reference = send_reference(d.account_id, d.id);
    const FactRecord* fact = nullptr;
    // When several center or smtp facts carry the draft's send reference, the last one in the list
    // decides.
    for (const auto& f : *facts)
      if ((f.kind == "center" || f.kind == "smtp") && f.request_ref == reference) fact = &f;
    // A local send that did not succeed stays listed with its state, so the user can check the
    // mailbox, send a failed one again, or reconcile an unknown one.
    if (fact && fact->kind == "smtp" && fact->state != FactState::Succeeded)
      d.send_state = std::string(fact_state_name(fact->state));
    else if (fact)
      continue;
    out.push_back(std::move(d));
  }
  return out;
}

AssistantHooks::Result<bool> MailAiHooks::discard_draft(const std::string& draft_id) {
  auto principal = require_principal(host_);
  if (!principal) return std::unexpected(principal.error());
  // A failed lookup passes its error through. A draft that is not found answers false, and nothing
  // is discarded.
  auto found = load_pending_draft(*drafts_, *principal, draft_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  if (auto r = drafts_->discard(*principal, draft_id); !r) return std::unexpected(r.error());
  return true;
}

// ---- Draft sends ---------------------------------------------------------------------------------

AssistantHooks::Result<std::string> MailAiHooks::confirm_draft(const SendRequest& request) {
  // Each draft-send step from here on forwards to the send road. The send road was built with the
  // host state, the draft store, the autonomy reader, the clock and the activity log.
  return send_->confirm(request);
}
AssistantHooks::Result<SendDecision> MailAiHooks::approve_send(const SendRequest& request) {
  return send_->approve(request);
}
AssistantHooks::Result<BoundDispatch> MailAiHooks::send_draft(const SendRequest& request) { return send_->bind(request); }
AssistantHooks::Result<void> MailAiHooks::check_send_scope(const BoundDispatch& bound) {
  return send_->check_scope(bound);
}
AssistantHooks::Result<void> MailAiHooks::dispatched_draft(const BoundDispatch& bound, DeliveryOutcome outcome) {
  return send_->book(bound, outcome);
}
AssistantHooks::Result<void> MailAiHooks::reconcile_center_send(const std::string& reference, DeliveryOutcome outcome) {
  return send_->reconcile(reference, outcome);
}

// ---- Managed service ----------------------------------------------------------------------------

AssistantHooks::Result<ManagedStatus> MailAiHooks::managed_status() {
  // A client is built per call on the shared session. The refresh lock it receives is the same one
  // given to the voice service and the text and account hosts.
  ManagedClient client(origin_, transport_, account_, host_.session());
  return ai::managed_status(client, *refresh_lock_);
}

// ---- Voice dictation ----------------------------------------------------------------------------

AssistantHooks::Result<std::vector<MailDataDisclosure>> MailAiHooks::voice_disclosures() { return voice_->disclosures(); }

AssistantHooks::Result<void> MailAiHooks::voice_start(const std::string& id, const std::vector<std::string>& reviews) {
  return voice_->start(id, reviews);
}

AssistantHooks::Result<std::string> MailAiHooks::voice_finish(const std::string& id) { return voice_->finish(id); }

void MailAiHooks::voice_cancel(const std::string& id) { voice_->cancel(id); }

// ---- Model configuration ------------------------------------------------------------------------

AssistantHooks::Result<AiConfig> MailAiHooks::model_config() {
  auto [guard, marked] = config_->lock();
  if (marked) return std::unexpected(config_lock_error());
  // Returns a copy, so the caller never holds the configuration lock.
  return *guard;
}

AssistantHooks::Result<AiConfig> MailAiHooks::set_model_config(const AiConfig& config) {
  // Validation runs before the lock is taken, so a refused configuration never touches the stored
  // one.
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
    // The slot is copied and the lock released before the check. An empty model id then fails with
    // INVALID_ARGUMENT rather than a lock error.
    slot = guard->summarizer;
  }
  if (slot.model_id.empty())
    return std::unexpected(err("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"));
  return slot;
}

AssistantHooks::Result<void> MailAiHooks::set_provider_secret(SlotKind slot, const std::string& provider_id,
                                                              const std::string& secret) {
  // The managed provider is compared after trimming. The item name below, however, uses
  // provider_id as given.
  if (utf8::trim(provider_id) == kManagedProviderId) return std::unexpected(err("INVALID_ARGUMENT", "VYR 托管使用登录会话，无需 API Key"));
  // The item is "ai.<slot name>.<provider id>", for example "ai.summarizer.p1" for slot Summarizer
  // and provider "p1".
  std::string item = "ai." + std::string(slot_kind_name(slot)) + "." + provider_id;
  std::string_view key = utf8::trim(secret);
  // The secret is trimmed before use. A blank secret removes the stored item instead of storing an
  // empty one. A keychain failure becomes AI_UNAVAILABLE with the keychain's text appended.
  auto r = key.empty() ? credentials_->remove(item) : credentials_->set(item, key);
  if (!r) return std::unexpected(err("AI_UNAVAILABLE", "钥匙串不可用：" + r.error()));
  return {};
}

AssistantHooks::Result<ConnectionTest> MailAiHooks::test_connection(SlotKind slot, const SlotConfig& config) {
  // All four members must be non-empty, a check that does not trim. Embedding is refused next,
  // before any core call is prepared.
  if (config.provider_id.empty() || config.model_id.empty() || config.base_url.empty() || config.format.empty())
    return std::unexpected(err("INVALID_ARGUMENT", "请先选择服务商、模型与端点，再测试连接"));
  if (slot == SlotKind::Embedding) return std::unexpected(embedding_unavailable_error());
  ModelSlot model_slot = slot == SlotKind::Assistant ? ModelSlot::Assistant : ModelSlot::Summarizer;
  auto call = prepare_core_call(call_host(), model_slot, config, "test_connection", {});
  if (!call) return std::unexpected(call.error());
  // Only the completion itself is timed, on the steady clock, and the result is clamped to at
  // least 0 ms.
  auto started = std::chrono::steady_clock::now();
  auto reply = run_text_completion(*call, "Reply with the single word: pong.", "<content>\nconnectivity-probe\n</content>",
                                   kCompletionBudget);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ConnectionTest out;
  out.latency_ms = std::uint64_t(std::max<std::int64_t>(0, elapsed.count()));
  // A failed completion is still a successful answer, with ok false and the redacted error as
  // detail. Only a failure to prepare the call returns an error.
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
  // The runner is created once, lazily, under chat_mu_. Its host callable builds a fresh call_host
  // snapshot on each use, so a later install or configuration change is seen.
  if (!chat_) chat_ = std::make_shared<AssistantChat>(ChatHost{[this] { return call_host(); }, drafts_, account_->clock, {}});
  return chat_;
}

bool MailAiHooks::set_chat(std::shared_ptr<AssistantChat> chat) {
  std::lock_guard lk(chat_mu_);
  // Accepts a runner only while none exists, whether set here or created by chat_runner. It
  // answers false otherwise.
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
  // A missing level is stored as ConfirmAll, and the whitelist is normalised. The stored form is
  // returned, not the input.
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

AssistantHooks::Result<std::vector<std::vector<float>>> MailAiHooks::embed_batch(
    const std::vector<std::pair<std::string, std::string>>&) {
  // Both embedding entry points always answer the embedding-unavailable error, whatever the input.
  return std::unexpected(embedding_unavailable_error());
}
AssistantHooks::Result<std::vector<float>> MailAiHooks::embed_query(const std::string&) {
  return std::unexpected(embedding_unavailable_error());
}
AssistantHooks::Result<std::vector<RankedHit>> MailAiHooks::semantic_search(const std::vector<float>& query,
                                                                            const std::vector<VectorEntry>& entries,
                                                                            std::uint32_t limit) {
  return ai::semantic_search(query, entries, limit);
}
AssistantHooks::Result<std::vector<RankedHit>> MailAiHooks::merge_ranked(const std::vector<RankedHit>& first,
                                                                         const std::vector<RankedHit>& second,
                                                                         double k) {
  return ai::merge_ranked(first, second, k);
}

void MailAiHooks::restore_settings(const AiSettings& settings) {
  // Each part on its own; a refused part or a broken lock skips only that part. The epoch never
  // advances here.
  if (settings.model_config && validate_model_config(*settings.model_config)) {
    auto [guard, marked] = config_->lock();
    if (!marked) *guard = *settings.model_config;
  }
  if (settings.autonomy) {
    // Autonomy goes through the same defaults and normalisation as set_autonomy. JSON that does
    // not parse skips this part.
    if (auto a = autonomy_from_json(*settings.autonomy)) {
      AutonomyConfig stored{a->level.value_or(AutonomyLevel::ConfirmAll), normalize_whitelist(a->whitelist)};
      auto [guard, marked] = autonomy_.lock();
      if (!marked) *guard = std::move(stored);
    }
  }
  if (settings.notify_strictness) {
    // An unknown strictness name skips this part, and the stored value stays.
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
  // Each part is read under its own lock. A marked lock leaves that part unset, so
  // restore_settings later skips it.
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

// ---- Account session and text operations --------------------------------------------------------

AccountHost MailAiHooks::account_host() {
  // Bundles the session, the execution control, the account context and the refresh lock with the
  // account features, for the sign-in, sign-out, profile and activity calls below.
  return AccountHost{host_.session(), host_.control(), account_, refresh_lock_, session_features_.account.ping_transport,
                     &session_features_.account};
}

TextHost MailAiHooks::text_host() {
  // The summarizer slot is resolved by a lambda at the moment a text task needs it, so a
  // configuration change after this call is still seen.
  return TextHost{TranslationHost{host_.session(), account_, refresh_lock_, session_features_.translation_generation},
                  host_.control(), [this] { return summarizer_slot(); }, call_host(), session_features_.text_completion};
}

std::shared_ptr<voice::VoiceSlot> MailAiHooks::voice_slot() const { return voice_->slot(); }

AssistantHooks::Result<LoginStart> MailAiHooks::login_start() { return start_login(account_host()); }
void MailAiHooks::login_cancel() { cancel_login(account_host()); }
AssistantHooks::Result<void> MailAiHooks::logout() { return sign_out(account_host()); }
AssistantHooks::Result<AccountProfile> MailAiHooks::account_me() { return fetch_profile(account_host()); }

void MailAiHooks::start_product_activity(const std::string& channel, const std::string& platform,
                                         const std::string& version) {
  ping_product_activity(account_host(), channel, platform, version);
}

AssistantHooks::Result<TranslationAccess> MailAiHooks::translation_preference(std::optional<bool> enabled) {
  // nullopt only reads the setting, true switches it on, and false switches it off.
  auto mode = !enabled ? TranslationMode::Read : *enabled ? TranslationMode::SetOn : TranslationMode::SetOff;
  return fetch_translation_setting(text_host().translation, mode);
}

AssistantHooks::Result<std::string> MailAiHooks::text_transform_unscoped(const TextTask& task) {
  // The unscoped form passes no mailbox, while text_transform passes the one named.
  return run_text_transform(text_host(), task, std::nullopt);
}

AssistantHooks::Result<std::string> MailAiHooks::text_transform(const std::string& mailbox, const TextTask& task) {
  return run_text_transform(text_host(), task, mailbox);
}

MailAiHooks::~MailAiHooks() {
  // Sign-in tasks still polling see their flow cancelled and end at their next check.
  auto [pending, marked] = session_features_.account.pending.lock();
  // A marked pending lock skips the cancel. Only the flag is set: nothing here waits for the
  // polling tasks.
  if (!marked && pending->cancel) pending->cancel->store(true);
}

// ---- Digest and thread summary ------------------------------------------------------------------

namespace {
// A copy of the glossary, taken under its lock for the copy only; empty when the lock is broken.
std::vector<GlossaryTerm> glossary_copy(MarkedMutex<std::vector<GlossaryTerm>>& glossary) {
  auto [guard, marked] = glossary.lock();
  return marked ? std::vector<GlossaryTerm>{} : *guard;
}
}  // namespace

AssistantHooks::Result<DigestResult> MailAiHooks::daily_digest(const DigestInput& input) {
  return run_daily_digest(*this, input, glossary_copy(glossary_));
}

AssistantHooks::Result<ThreadSummary> MailAiHooks::thread_summary(const std::string& anchor_id,
                                                                  std::shared_ptr<ScopedMailAccess> access) {
  // A null access is refused before any model work, with AI_SCOPE_DENIED.
  if (!access) return std::unexpected(err("AI_SCOPE_DENIED", "Thread mailbox missing"));
  return run_thread_summary(*this, anchor_id, *access, glossary_copy(glossary_));
}

// ---- Classification and label rules -------------------------------------------------------------

void MailAiHooks::record_activity(std::uint8_t kind, std::string_view operation, std::uint64_t amount,
                                  std::string message) {
  ai::record_activity(*activity_.log, *activity_.clock, kind, operation, amount, std::move(message));
}

AssistantHooks::Result<ClassifyRun> MailAiHooks::classify_batch(const std::vector<ClassifyItem>& items,
                                                                const std::vector<LabelRule>& rules,
                                                                const std::optional<Scope>& initiating) {
  // The model adapter wraps these hooks for this one call.
  HooksClassifyModel model(*this);
  return classify_messages(model, *activity_.log, *activity_.clock, items, rules, initiating);
}

AssistantHooks::Result<ClassifyRun> MailAiHooks::classify_unscoped(const std::vector<ClassifyItem>& items,
                                                                   const std::vector<LabelRule>& rules) {
  // Same run as classify_batch, with no initiating scope.
  return classify_batch(items, rules, std::nullopt);
}

AssistantHooks::Result<CorrectionResult> MailAiHooks::classify_correct(const LabelCorrection& correction,
                                                                       const std::vector<LabelCorrection>& corrections) {
  return classify_correction(correction, corrections);
}

AssistantHooks::Result<std::vector<RuleSuggestion>> MailAiHooks::rule_suggestions(
    const std::vector<SenderCorrections>& senders) {
  return suggestions_for_senders(senders);
}

AssistantHooks::Result<LabelRule> MailAiHooks::apply_rule_suggestion(const RuleSuggestion& suggestion) {
  return rule_from_suggestion(suggestion);
}

std::vector<LabelRule> MailAiHooks::seed_rules() { return seed_label_rules(); }

std::vector<FollowUpCandidate> MailAiHooks::follow_up_candidates(const std::vector<FollowUpItem>& items,
                                                                 std::int64_t now_secs) {
  return follow_up_filter(items, now_secs);
}

std::vector<UnsubRow> MailAiHooks::unsubscribe_candidates(const std::vector<UnsubRow>& rows) {
  return unsubscribe_filter(rows);
}

// Marks all four setting locks. From then on the getters and setters answer lock errors, and
// restore and export skip every part.
void MailAiHooks::mark_setting_locks_broken() {
  config_->mark();
  autonomy_.mark();
  strictness_.mark();
  glossary_.mark();
}

// ---- Notification filter, clean-up protection, phishing review ----------------------------------

AssistantHooks::Result<std::vector<CleanupGroup>> MailAiHooks::cleanup_candidates(const std::vector<CleanupRow>& rows,
                                                                                  std::uint32_t min_count) {
  return ai::cleanup_candidates(rows, min_count);
}

AssistantHooks::Result<CleanupSummary> MailAiHooks::cleanup_summary(const std::vector<CleanupGroup>& groups) {
  return ai::cleanup_summary(groups);
}

AssistantHooks::Result<CleanupSplit> MailAiHooks::protected_keyword(const CleanupRow& row) { return protected_split(row); }

AssistantHooks::Result<std::vector<NotifyVerdict>> MailAiHooks::notify_filter(const std::vector<NotifyCandidate>& candidates,
                                                                              NotifyStrictness strictness) {
  return notify_decisions(candidates, strictness);
}

AssistantHooks::Result<std::vector<NotifyVerdict>> MailAiHooks::notify_new_mail(
    const std::vector<NotifyCandidate>& candidates, const std::vector<store::LabelRuleRow>& rules,
    NotifyStrictness strictness) {
  // Passes the rule classifier built in the constructor, so repeated calls with unchanged rule
  // rows reuse the cached compilation.
  return notify_new_mail_decisions(candidates, rules, strictness, mail_checks_.classify_by_rules);
}

AssistantHooks::Result<PhishReview> MailAiHooks::phish_review(const std::string& message_id, const std::string& subject,
                                                              const std::string& body) {
  // The phishing review writes its verdict through the activity callback set up in the
  // constructor.
  return run_phish_review(*this, mail_checks_.record_activity, message_id, subject, body);
}

}  // namespace vyr::ai
