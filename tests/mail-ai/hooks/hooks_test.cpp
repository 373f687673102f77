// The assistant hooks object against the real agent core and real private SQLite files: host
// installation and its refusals, execution cancel, background claims, epoch revocation, model
// configuration rules, provider keys, the connection test through the core to a loopback
// provider, and the autonomy / strictness / settings exchange.
#include "mail-ai/hooks/mail_ai_hooks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <filesystem>
#include <map>

#include "mail-ai/journal/execution_journal.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/support/account_service.hpp"

namespace vyr::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyr::testing::AccountService;

// Stored for the mock provider. The connection tests check that it reaches the Authorization
// header and never appears in a failure detail.
constexpr const char* kKey = "sk-test-SECRET-PROVIDER-KEY-5678";

// A loopback provider server created once per process and never destroyed; each connection fixture
// clears it in SetUp.
AccountService& provider() {
  static AccountService* s = new AccountService();
  return *s;
}

// Secrets that can also be removed, and refuse on demand.
class Vault final : public SecretAccess {
 public:
  // An absent name is an empty optional, not an error.
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) const override {
    std::lock_guard lk(mu);
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // When refuse is set, set and remove fail with fixed texts; ProviderSecret shows the hooks wrap
  // those texts.
  std::expected<void, std::string> set(std::string_view name, std::string_view value) const override {
    std::lock_guard lk(mu);
    if (refuse) return std::unexpected(std::string("credential save failed"));
    values[std::string(name)] = std::string(value);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view name) const override {
    std::lock_guard lk(mu);
    if (refuse) return std::unexpected(std::string("credential removal failed"));
    values.erase(std::string(name));
    return {};
  }
  // mutable so the const overrides can lock the mutex and change the map.
  mutable std::mutex mu;
  mutable std::map<std::string, std::string> values;
  // Toggled directly by tests to make writes and removals fail.
  bool refuse = false;
};

// A directory with a fixed owner per message.
class Directory final : public MailboxDirectory {
 public:
  // eligible and owners are public, and tests change them mid-test (clearing eligible, adding m3).
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override { return eligible; }
  std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string&) const override {
    return std::optional<AiConfig>();
  }
  std::expected<bool, std::string> gmail_probe_clear() const override { return true; }
  std::expected<bool, std::string> gmail_probe_hit() const override { return false; }
  // An unknown message id is an error, which claims and commitment extraction turn into scope
  // denials.
  std::expected<std::string, std::string> message_mailbox(const std::string& id) const override {
    auto it = owners.find(id);
    if (it == owners.end()) return std::unexpected(std::string("mailbox unavailable"));
    return it->second;
  }
  std::vector<std::string> eligible{"acct-1", "acct-2"};
  // m1 and m2 belong to acct-1, x9 to acct-2.
  std::map<std::string, std::string> owners{{"m1", "acct-1"}, {"m2", "acct-1"}, {"x9", "acct-2"}};
};

// Points at the built vyr-mail under VYR_BINARY_DIR/bin; the broken-core test copies this layout,
// with a core/ folder beside the named executable.
corehost::SpawnOptions real_core() {
  corehost::SpawnOptions s;
  s.location = corehost::CoreLocationInputs{};
  s.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  return s;
}

// Each Rig has its own temporary folder, vault and directory; hooks is built at construction with
// the real core.
struct Rig {
  corehost::testing::TempDir dir;
  std::shared_ptr<Vault> vault = std::make_shared<Vault>();
  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  std::unique_ptr<MailAiHooks> hooks = make();

  // Every hooks object made here shares the same vault, so secrets written through one are seen by
  // the next.
  std::unique_ptr<MailAiHooks> make(corehost::SpawnOptions spawn = real_core()) {
    HooksInputs in;
    in.account_origin = "https://account.example.test";
    in.transport = make_http_transport({}, {});
    in.credentials = vault;
    in.spawn = std::move(spawn);
    return std::make_unique<MailAiHooks>(std::move(in));
  }
  HostConfig config(std::string env = "production") { return HostConfig{dir.path() / "data", env, directory}; }
  // The private folder sits under data, and the installation database inside it is named after the
  // environment with a .sqlite suffix.
  fs::path private_dir() const { return dir.path() / "data" / "ai-execution"; }
};

// Keeps only the permission bits, so a folder whose st_mode is 040700 reads as 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(InstallHost, MakesThePrivateFolderAndKeepsTheInstallationAcrossRuns) {
  Rig rig;
  fs::create_directories(rig.private_dir());
  // A folder that already exists with 0755 is tightened to 0700 by installation.
  fs::permissions(rig.private_dir(), fs::perms(0755));
  ASSERT_TRUE(rig.hooks->install_host(rig.config())) << "install";
  EXPECT_EQ(mode_of(rig.private_dir()), 0700u);
  EXPECT_TRUE(fs::exists(rig.private_dir() / "production.sqlite"));
  auto first = rig.hooks->host().installed();
  ASSERT_TRUE(first);
  std::string id = first->installation_id;

  // A second installation in the same process fails at the draft store and leaves the first.
  auto again = rig.hooks->install_host(rig.config());
  // A second installation in the same process fails at the draft store and leaves installed()
  // unchanged.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (AiError{"AI_DRAFT_STORAGE", "Cannot open durable draft storage"}));
  EXPECT_EQ(rig.hooks->host().installed(), first);

  // A later run on the same folder finds the same installation.
  auto next = rig.make();
  // A new hooks object over the same folder reads back the same installation_id, so the id
  // persists on disk.
  ASSERT_TRUE(next->install_host(rig.config()));
  EXPECT_EQ(next->host().installed()->installation_id, id);
}

TEST(InstallHost, RefusesBadInputBeforeCreatingAnything) {
  struct Case {
    std::string data_dir, env;
    AiError error;
  };
  Rig rig;
  const AiError relative{"INVALID_ARGUMENT", "private AI data directory must be absolute"};
  const AiError env{"INVALID_ARGUMENT", "invalid host environment"};
  // The data folder must be absolute and non-empty; the environment must be non-empty, with no "."
  // or space. All checks run before anything is created.
  for (const Case& c : std::vector<Case>{{"", "production", relative},
                                         {"relative/data", "production", relative},
                                         {(rig.dir.path() / "data").string(), "", env},
                                         {(rig.dir.path() / "data").string(), "prod.1", env},
                                         {(rig.dir.path() / "data").string(), "prod 1", env}}) {
    auto r = rig.hooks->install_host(HostConfig{c.data_dir, c.env, rig.directory});
    ASSERT_FALSE(r) << c.data_dir << "|" << c.env;
    EXPECT_EQ(r.error(), c.error) << c.data_dir << "|" << c.env;
  }
  // No refusal left the data folder behind.
  EXPECT_FALSE(fs::exists(rig.dir.path() / "data"));
  EXPECT_FALSE(rig.hooks->host().installed());
  // Letters, digits, "_" and "-" in any mix are a valid environment.
  EXPECT_TRUE(rig.hooks->install_host(rig.config("Dev_2-b")));
  EXPECT_TRUE(fs::exists(rig.private_dir() / "Dev_2-b.sqlite"));
}

// The core check precedes folder creation: a missing executable fails with AI_CORE and leaves no
// data folder.
TEST(InstallHost, MissingCoreFailsBeforeTheFolderExists) {
  Rig rig;
  corehost::SpawnOptions nowhere;
  nowhere.location = corehost::CoreLocationInputs{};
  nowhere.location->executable = rig.dir.path() / "nowhere" / "vyr-mail";
  auto hooks = rig.make(nowhere);
  auto r = hooks->install_host(rig.config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AiError{"AI_CORE", "Private core missing or fixed pairing rejected"}));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "data"));
}

TEST(InstallHost, ABrokenCoreFailsBeforeTheFolderExists) {
  // A core in its place whose bytes are not the paired ones: a script that exits, and the real
  // core cut short.
  const fs::path real = fs::path(VYR_BINARY_DIR) / "bin" / "core" / "vyr-core-mail";
  // Two cases: a short script, and the real core cut to half its size. In both the manifest is
  // copied unchanged, so the core bytes no longer match it.
  for (const std::string which : {"script", "truncated"}) {
    Rig rig;
    const fs::path bin = rig.dir.path() / which;
    fs::create_directories(bin / "core");
    const fs::path core = bin / "core" / "vyr-core-mail";
    if (which == "script") {
      std::ofstream(core) << "#!/bin/sh\nexit 1\n";
    } else {
      fs::copy_file(real, core);
      fs::resize_file(core, fs::file_size(real) / 2);
    }
    // owner_all makes the file executable, so only its contents can cause the refusal.
    fs::permissions(core, fs::perms::owner_all);
    fs::copy_file(real.parent_path() / "core-manifest.json", bin / "core" / "core-manifest.json");
    corehost::SpawnOptions broken;
    broken.location = corehost::CoreLocationInputs{};
    broken.location->executable = bin / "vyr-mail";
    auto hooks = rig.make(broken);
    auto r = hooks->install_host(rig.config());
    ASSERT_FALSE(r) << which;
    EXPECT_EQ(r.error(), (AiError{"AI_CORE", "Private core missing or fixed pairing rejected"})) << which;
    EXPECT_FALSE(fs::exists(rig.dir.path() / "data")) << which;
    EXPECT_FALSE(hooks->host().installed()) << which;
  }
}

TEST(InstallHost, ASymbolicLinkNamedLikeThePrivateFolderIsRefused) {
  Rig rig;
  fs::create_directories(rig.dir.path() / "data");
  fs::create_directories(rig.dir.path() / "elsewhere");
  // The private folder path is a symbolic link to another folder.
  fs::create_directory_symlink(rig.dir.path() / "elsewhere", rig.private_dir());
  auto r = rig.hooks->install_host(rig.config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AiError{"AI_HOST", "Private AI directory must not be an alias"}));
  // The link target stays empty, so installation writes nothing through the alias.
  EXPECT_TRUE(fs::is_empty(rig.dir.path() / "elsewhere"));
  EXPECT_FALSE(rig.hooks->host().installed());
}

// Installs a host in SetUp, so each test starts with a fact store and a principal available.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = rig.hooks->install_host(rig.config());
    ASSERT_TRUE(installed) << installed.error().to_string();
  }
  std::shared_ptr<FactStore> facts() { return rig.hooks->host().installed()->facts; }
  // Dereferenced without checking because SetUp already installed a host.
  std::string principal() { return *require_principal(rig.hooks->host()); }
  Rig rig;
};

TEST_F(Installed, CancelBoundsTheIdAndStopsALaterStart) {
  // Operation ids must be 1 to 256 characters; an empty id or one of 257 characters is refused,
  // and 256 is accepted.
  EXPECT_EQ(rig.hooks->cancel_execution("").error(), (AiError{"INVALID_ARGUMENT", "invalid operation ID"}));
  EXPECT_EQ(rig.hooks->cancel_execution(std::string(257, 'a')).error(), (AiError{"INVALID_ARGUMENT", "invalid operation ID"}));
  EXPECT_TRUE(rig.hooks->cancel_execution(std::string(256, 'a')));
  auto early = rig.hooks->cancel_execution("turn-7");
  ASSERT_TRUE(early);
  // A cancel that arrives before anything runs is kept but reported as false.
  EXPECT_FALSE(*early) << "nothing ran under that id yet: kept, but not a confirmed stop";
  // The fields in order are resource, mailboxes, a flag, and the operation id that the earlier
  // cancel recorded.
  auto later = register_execution(rig.hooks->host(), ExecutionRequest{"mailbox:acct-1", {"acct-1"}, false, "turn-7"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), (AiError{"AI_CANCELLED", "Turn already cancelled"}));
}

TEST_F(Installed, CancelWithABrokenRegistryLockIsReported) {
  // Marking the calls lock makes cancel unable to record and report INTERNAL.
  rig.hooks->host().control()->calls.mark();
  EXPECT_EQ(rig.hooks->cancel_execution("turn-1").error(), (AiError{"INTERNAL", "Cannot record cancellation"}));
}

TEST_F(Installed, ClaimsEachMessageOncePerPrincipalAndMailbox) {
  auto first = rig.hooks->claim_background_work("acct-1", {"m1", "m2"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->claimed, (std::vector<std::string>{"m1", "m2"}));
  // The same ids in another order claim nothing, because claims are kept per principal and
  // mailbox.
  auto second = rig.hooks->claim_background_work("acct-1", {"m2", "m1"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->claimed.empty());
  auto facts_now = facts()->list(principal(), "mailbox:acct-1");
  ASSERT_TRUE(facts_now);
  ASSERT_EQ(facts_now->size(), 2u);
  // Each claim is a fact whose request_ref is "classify-" followed by the SHA-256 hex of the
  // message id.
  EXPECT_EQ((*facts_now)[0].request_ref, "classify-" + corehost::sha256_hex("m1"));
  EXPECT_EQ((*facts_now)[0].kind, "background");
  EXPECT_EQ((*facts_now)[0].operation, "classify_mail");
  // An empty id list claims nothing and does not fail.
  EXPECT_TRUE(rig.hooks->claim_background_work("acct-1", {})->claimed.empty());
}

TEST_F(Installed, AClaimWhoseMessagesGotNoLabelIsBookedFailedAndTakenAgain) {
  auto first = rig.hooks->claim_background_work("acct-1", {"m1", "m2"});
  ASSERT_TRUE(first);
  // m1 is committed with a step that succeeds, so it stays claimed.
  ASSERT_TRUE(first->scope->commit({"m1"}, [] { return std::expected<void, AiError>(); }));
  // m2 is booked as failed, which frees it for exactly one more claim.
  ASSERT_TRUE(first->scope->book_failed({"m2"}));
  auto second = rig.hooks->claim_background_work("acct-1", {"m1", "m2"});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->claimed, (std::vector<std::string>{"m2"}));
  // The second claim took m2 again, so a third finds nothing.
  EXPECT_TRUE(rig.hooks->claim_background_work("acct-1", {"m2"})->claimed.empty());
}

TEST_F(Installed, AClaimNamingAnotherMailboxsMessageRecordsNothing) {
  const AiError denied{"AI_SCOPE_DENIED", "Background mailbox is no longer authorized"};
  // One message from another mailbox or an unknown id refuses the whole claim.
  for (std::vector<std::string> ids : {std::vector<std::string>{"m1", "x9"}, {"m1", "unknown"}}) {
    auto r = rig.hooks->claim_background_work("acct-1", ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), denied);
  }
  // Not even m1 was recorded for the refused claims.
  EXPECT_TRUE(facts()->list(principal(), "mailbox:acct-1")->empty());
}

TEST_F(Installed, AnEpochBumpRevokesOldGuardsWithoutRunningTheirSteps) {
  // Opens a guard bound to the current epoch for acct-1.
  auto guard = rig.hooks->mailbox_scope("acct-1");
  ASSERT_TRUE(guard) << guard.error().message;
  ASSERT_TRUE((*guard)->scope());
  // A step's own failure is its own answer while the execution is valid.
  EXPECT_EQ((*guard)->commit([] { return std::expected<json, AiError>(std::unexpected(AiError{"X", "own"})); }).error(),
            (AiError{"X", "own"}));
  // The bump makes the guard's captured epoch stale.
  rig.hooks->bump_execution_epoch();
  bool ran = false;
  EXPECT_EQ((*guard)->scope().error(), (AiError{"AI_CANCELLED", "Execution revoked"}));
  // commit checks the execution first and refuses without running the step, which is why ran stays
  // false.
  auto c = (*guard)->commit([&] { ran = true; return std::expected<json, AiError>(json(1)); });
  EXPECT_EQ(c.error(), (AiError{"AI_CANCELLED", "Domain result belongs to a revoked execution"}));
  EXPECT_FALSE(ran);
}

TEST_F(Installed, PendingDraftsLeaveOutIneligibleAndDispatchedDraftsAndDiscardOnce) {
  auto store = rig.hooks->draft_store();
  // Saves a draft for the given account; `at` decides its place in the pending list, and the draft
  // id is returned.
  auto save = [&](std::string account, std::uint64_t at) {
    auto d = store->save(principal(), DraftFields{"m1", "x@y.example", "Re", "body", "", std::move(account), at, "x@y.example", {}});
    EXPECT_TRUE(d);
    return d->view.id;
  };
  std::string late = save("acct-1", 20);
  std::string a = save("acct-1", 10), b = save("acct-2", 10);
  // acct-gone is not eligible, so this draft never appears in the list.
  save("acct-gone", 5);
  std::string sent = save("acct-1", 1);
  // The send of `sent` is booked: a local send that has not succeeded stays listed with its state.
  auto guard = rig.hooks->mailbox_scope("acct-1");
  ASSERT_TRUE(guard);
  // Books a send of `sent` the way a dispatch records it: request_ref "smtp-" plus the draft id,
  // with scope fields taken from the guard.
  FactRecord f;
  Scope sc = *(*guard)->scope();
  f.request_ref = "smtp-" + sent;
  f.kind = "smtp";
  f.principal = sc.principal;
  f.environment = sc.environment;
  f.resource = sc.resource;
  f.epoch = sc.epoch;
  f.operation = "send_draft";
  // 64 characters, the length of a SHA-256 hex digest.
  f.request_hash = std::string(64, 'a');
  // begin_dispatch leaves the fact dispatched but not yet succeeded.
  ASSERT_TRUE(facts()->begin_dispatch(f));

  auto listed = rig.hooks->pending_drafts();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> ids;
  for (const auto& d : *listed) ids.push_back(d.id);
  // a and b share at=10, so their order follows their ids.
  std::vector<std::string> same_time = a < b ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
  // Ascending by at: sent (1), the two at 10, then late (20).
  EXPECT_EQ(ids, (std::vector<std::string>{sent, same_time[0], same_time[1], late}));
  EXPECT_EQ((*listed)[0].send_state, "dispatched");
  EXPECT_EQ((*listed)[1].send_state, "");
  f.state = FactState::Succeeded;
  // Recording success removes the sent draft from the pending list.
  ASSERT_TRUE(facts()->record_outcome(f));
  ASSERT_EQ(rig.hooks->pending_drafts()->size(), 3u);  // sent: no longer offered

  EXPECT_EQ(*rig.hooks->discard_draft(a), true);
  // Discarding is once only: a repeat or an unknown id gives false, not an error.
  EXPECT_EQ(*rig.hooks->discard_draft(a), false);
  EXPECT_EQ(*rig.hooks->discard_draft("no-such-draft"), false);
  // With no eligible mailbox, every draft is filtered out.
  rig.directory->eligible.clear();
  EXPECT_TRUE(rig.hooks->pending_drafts()->empty());
}

TEST(Hooks, ObjectOperationsBeforeInstallation) {
  Rig rig;
  // The hooks report available before installation, though no embedding model is set.
  EXPECT_TRUE(rig.hooks->is_available());
  EXPECT_FALSE(rig.hooks->embedding_model());
  // The chat object exists with the hooks object; every call hands out the same one.
  ASSERT_NE(rig.hooks->chat_runner(), nullptr);
  EXPECT_EQ(rig.hooks->chat_runner(), rig.hooks->chat_runner());
  // Scoped calls need an installed host and refuse with AI_HOST before one exists.
  EXPECT_EQ(rig.hooks->mailbox_scope("acct-1").error(), (AiError{"AI_HOST", "AI host installation is not configured"}));
  EXPECT_EQ(rig.hooks->pending_drafts().error(), (AiError{"AI_HOST", "AI host installation is not configured"}));
  // Dictation needs an id that reads as a UUID and a capture under it.
  EXPECT_EQ(rig.hooks->voice_finish("x").error(), (AiError{"VOICE_UNAVAILABLE", "Voice transcription unavailable"}));
  EXPECT_EQ(rig.hooks->voice_finish("67e55044-10b1-426f-9247-bb680e5fe0c8").error(),
            (AiError{"VOICE_UNAVAILABLE", "Voice transcription unavailable"}));
  // No summarizer is configured in a fresh Rig, so the review refuses with INVALID_ARGUMENT.
  EXPECT_EQ(rig.hooks->phish_review("m", "s", "b").error().code, "INVALID_ARGUMENT");  // no summarizer yet
}

// ---- model configuration ----

const SlotConfig kOwn{"openai", "gpt-test", "https://api.provider.test/v1", "openai_chat"};
// The managed slot uses "vyr-managed" for both provider and endpoint and "vyr_managed" as its
// format.
const SlotConfig kManaged{"vyr-managed", "vyr-mail-1", "vyr-managed", "vyr_managed"};

TEST(ModelConfig, EachRuleRefusesWithItsTextAndChangesNothing) {
  std::string long_id(128, 'r');
  // 32 ids of 128 characters is the largest accepted review list; 33 ids or one id of 129
  // characters is refused.
  std::vector<std::string> many(32, long_id);
  struct Case {
    AiConfig config;
    std::optional<std::string> message;  // none: valid
  };
  const std::string reviews = "Invalid cloud data review identifiers";
  const std::string byok = "VYR 托管尚未开放向量计量，请为语义搜索配置 BYOK";
  const std::string managed = "请选择 VYR 托管模型，托管端点由 VYR 管理";
  // The managed provider with a non-managed format is refused with the managed-model message.
  SlotConfig half_managed = kManaged;
  half_managed.format = "openai_chat";
  SlotConfig no_model = kOwn;
  // A model id of one space counts as missing, so slot fields are checked after trimming.
  no_model.model_id = " ";
  std::vector<Case> cases = {
      {AiConfig{}, std::nullopt},
      {AiConfig{kOwn, kManaged, {}, many}, std::nullopt},
      {AiConfig{{}, {}, {}, std::vector<std::string>(33, "a")}, reviews},
      {AiConfig{{}, {}, {}, {""}}, reviews},
      {AiConfig{{}, {}, {}, {std::string(129, 'r')}}, reviews},
      {AiConfig{{}, {}, {}, {"a/b"}}, reviews},
      {AiConfig{{}, {}, {}, {"a b"}}, reviews},
      {AiConfig{{}, {}, SlotConfig{"", "", "vyr-managed", ""}, {}}, byok},
      {AiConfig{{}, half_managed, {}, {}}, managed},
      {AiConfig{SlotConfig{" ", "", "", ""}, {}, {}, {}}, "assistant 槽位配置不完整：缺少服务商"},
      {AiConfig{kOwn, no_model, {}, {}}, "summarizer 槽位配置不完整：缺少模型"},
      // The first slot in order decides; within a slot the managed check comes first.
      {AiConfig{SlotConfig{"x", "", "", ""}, half_managed, {}, {}}, "assistant 槽位配置不完整：缺少模型"},
  };
  // A fresh Rig per case keeps the saved config and epoch comparable.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Rig rig;
    AiConfig before{kOwn, {}, {}, {"keep"}};
    ASSERT_TRUE(rig.hooks->set_model_config(before));
    auto epoch = rig.hooks->host().control()->epoch.load();
    // Each refusal must leave the review list, the assistant slot and the epoch as `before` set
    // them.
    auto r = rig.hooks->set_model_config(cases[i].config);
    if (!cases[i].message) {
      EXPECT_TRUE(r) << i;
      continue;
    }
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), (AiError{"INVALID_ARGUMENT", *cases[i].message})) << i;
    EXPECT_EQ(rig.hooks->model_config()->cloud_data_reviews, before.cloud_data_reviews) << i;
    EXPECT_EQ(rig.hooks->model_config()->assistant, kOwn) << i;
    EXPECT_EQ(rig.hooks->host().control()->epoch.load(), epoch) << i;
  }
}

TEST(ModelConfig, OnlyAChangedReviewListAdvancesTheEpoch) {
  Rig rig;
  auto epoch = [&] { return rig.hooks->host().control()->epoch.load(); };
  ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{kOwn, {}, {}, {"a", "b"}}));
  auto e0 = epoch();
  ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{kOwn, kOwn, {}, {"a", "b"}}));
  // Adding a summarizer slot with the same review list leaves the epoch alone.
  EXPECT_EQ(epoch(), e0);
  ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{kOwn, kOwn, {}, {"b", "a"}}));
  // Reordering the same ids counts as a change.
  EXPECT_EQ(epoch(), e0 + 1);
  ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{kOwn, kOwn, {}, {"b"}}));
  // Removing one id advances the epoch by one more.
  EXPECT_EQ(epoch(), e0 + 2);
}

TEST(ModelConfig, SummarizerSlotNeedsAModel) {
  Rig rig;
  const AiError none{"INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"};
  // Until a summarizer slot is set, summarizer_slot refuses with the settings hint.
  EXPECT_EQ(rig.hooks->summarizer_slot().error(), none);
  ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{{}, kOwn, {}, {}}));
  EXPECT_EQ(*rig.hooks->summarizer_slot(), kOwn);
  // Breaking the setting locks makes each getter report its lock failure: summarizer_slot a bare
  // "lock", model_config its own message.
  rig.hooks->mark_setting_locks_broken();
  EXPECT_EQ(rig.hooks->summarizer_slot().error(), (AiError{"INTERNAL", "lock"}));
  EXPECT_EQ(rig.hooks->model_config().error(), (AiError{"INTERNAL", "配置状态异常，请重启应用"}));
}

TEST(ProviderSecret, StoresTrimmedDeletesBlankAndReportsRefusals) {
  Rig rig;
  ASSERT_TRUE(rig.hooks->set_provider_secret(SlotKind::Summarizer, "openai", "  sk-abc \n"));
  // The secret is stored trimmed under "ai.<slot>.<provider>".
  EXPECT_EQ(rig.vault->values.at("ai.summarizer.openai"), "sk-abc");
  // A blank value deletes the stored secret instead of storing an empty one.
  ASSERT_TRUE(rig.hooks->set_provider_secret(SlotKind::Summarizer, "openai", " \t "));
  EXPECT_FALSE(rig.vault->values.contains("ai.summarizer.openai"));
  // The managed provider takes no key.
  EXPECT_EQ(rig.hooks->set_provider_secret(SlotKind::Assistant, "vyr-managed", "k").error(),
            (AiError{"INVALID_ARGUMENT", "VYR 托管使用登录会话，无需 API Key"}));
  rig.vault->refuse = true;
  // Vault refusals are wrapped in AI_UNAVAILABLE with the vault's text appended.
  EXPECT_EQ(rig.hooks->set_provider_secret(SlotKind::Assistant, "openai", "k").error(),
            (AiError{"AI_UNAVAILABLE", "钥匙串不可用：credential save failed"}));
  EXPECT_EQ(rig.hooks->set_provider_secret(SlotKind::Assistant, "openai", "").error(),
            (AiError{"AI_UNAVAILABLE", "钥匙串不可用：credential removal failed"}));
}

// Adds the loopback provider, cleared per test, and a key stored under the name the mock slot
// looks up.
class ConnectionTestCase : public Installed {
 protected:
  void SetUp() override {
    Installed::SetUp();
    ASSERT_TRUE(provider().ready());
    provider().clear();
    (void)rig.vault->set("ai.assistant.mock", kKey);
  }
  // provider_id "mock" matches the stored key name ai.assistant.mock.
  SlotConfig slot() const { return SlotConfig{"mock", "test-model", provider().origin(), "openai_chat"}; }
};

TEST_F(ConnectionTestCase, ReachesTheProviderThroughTheRealCore) {
  json reply{{"choices", {{{"message", {{"content", "pong"}}}, {"finish_reason", "stop"}}}},
             {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}};
  // One scripted 200 answer for the chat route.
  provider().script("POST /chat/completions", json::array({json{{"status", 200}, {"body", reply.dump()}}}));
  auto r = rig.hooks->test_connection(SlotKind::Assistant, slot());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->detail, "连接成功");
  // 23 characters is the length of the expected prefix, so ok comes first and latencyMs follows.
  EXPECT_EQ(r->to_json().dump().substr(0, 23), R"({"ok":true,"latencyMs":)");
  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The probe body carries a marker naming it a connectivity probe.
  EXPECT_NE(log[0].body.find("connectivity-probe"), std::string::npos);
}

TEST_F(ConnectionTestCase, ARefusedKeyIsAnOkFalseAnswerWithARedactedDetail) {
  // The refusal message quotes the key, so the detail must be cleaned before it is returned.
  json refusal{{"error", {{"message", std::string("Incorrect API key provided: ") + kKey}, {"type", "invalid_request_error"}}}};
  provider().script("POST /chat/completions", json::array({json{{"status", 401}, {"body", refusal.dump()}}}),
                    json{{"status", 401}, {"body", refusal.dump()}});
  auto r = rig.hooks->test_connection(SlotKind::Assistant, slot());
  // A refused key is still a successful call whose answer has ok false.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->detail.empty());
  EXPECT_EQ(r->detail.find(kKey), std::string::npos) << r->detail;
  // The detail keeps a "code: message" shape after the key is removed.
  EXPECT_NE(r->detail.find(": "), std::string::npos);
}

TEST_F(ConnectionTestCase, IncompleteSlotsAndTheEmbeddingSlotAreRefused) {
  SlotConfig partial = slot();
  partial.base_url.clear();
  const AiError empty{"INVALID_ARGUMENT", "请先选择服务商、模型与端点，再测试连接"};
  // An empty base_url is refused for any slot kind before the slot kind itself is considered.
  EXPECT_EQ(rig.hooks->test_connection(SlotKind::Embedding, partial).error(), empty);
  EXPECT_EQ(rig.hooks->test_connection(SlotKind::Assistant, partial).error(), empty);
  // A complete embedding slot is still refused, with AI_NOT_AVAILABLE.
  EXPECT_EQ(rig.hooks->test_connection(SlotKind::Embedding, slot()).error().code, "AI_NOT_AVAILABLE");
  // No key for the provider of an https endpoint: the preparation's own error.
  SlotConfig keyless = slot();
  // No key is stored for provider "other", and the endpoint is https.
  keyless.provider_id = "other";
  keyless.base_url = "https://api.provider.test/v1";
  auto r = rig.hooks->test_connection(SlotKind::Assistant, keyless);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AiError{"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}));
  // None of the refusals reached the provider.
  EXPECT_TRUE(provider().log().empty());
}

// A plain http endpoint without a key (a model server of one's own) is probed without credentials.
TEST_F(ConnectionTestCase, AKeylessPlainHttpEndpointIsProbedWithoutCredentials) {
  json reply{{"choices", {{{"message", {{"content", "pong"}}}, {"finish_reason", "stop"}}}}};
  provider().script("POST /chat/completions", json::array({json{{"status", 200}, {"body", reply.dump()}}}));
  SlotConfig own = slot();
  // No key is stored under this provider id, so the probe has none to send.
  own.provider_id = "ollama";
  auto r = rig.hooks->test_connection(SlotKind::Assistant, own);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok) << r->detail;
  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].header("Authorization"));
}

// A provider that refuses the connection got nothing: the probe says it cannot be reached and
// names the host, instead of an unconfirmed request.
TEST_F(ConnectionTestCase, AProviderThatRefusesTheConnectionIsNamedAsUnreachable) {
  // Binding to port 0 lets the kernel pick a free loopback port; after close, connecting there is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);  // nobody listens there now
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  SlotConfig closed = slot();
  closed.base_url = "http://" + host + "/v1";
  auto r = rig.hooks->test_connection(SlotKind::Assistant, closed);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->ok);
  // The detail is the error code, then the message with the host and port it tried.
  EXPECT_EQ(r->detail, "AI_PROVIDER_UNREACHABLE: 无法连接模型服务商，请检查端点地址与网络（" + host + "）");
}

// ---- autonomy, strictness, settings exchange ----

TEST(Autonomy, SetNormalisesTheWhitelistAndDefaultsTheLevel) {
  Rig rig;
  // No level is stored before the first set.
  EXPECT_FALSE(rig.hooks->autonomy()->level);
  auto stored = rig.hooks->set_autonomy(AutonomyConfig{std::nullopt,
                                                       {{" @Example.COM ", true},
                                                        {"Boss@Corp.Example", false},
                                                        {"nodot", true},
                                                        {"a@.example.com", false},
                                                        {"", false}}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->level, AutonomyLevel::ConfirmAll);
  EXPECT_EQ(stored->whitelist,
            (std::vector<WhitelistEntry>{{"@example.com", true}, {"boss@corp.example", false}}));
  EXPECT_EQ(*rig.hooks->autonomy(), *stored);
}

TEST(SettingsExchange, RestoreInstallsEachValidPartAndSkipsTheRest) {
  Rig rig;
  ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{kOwn, {}, {}, {}}));
  ASSERT_TRUE(rig.hooks->set_autonomy(AutonomyConfig{AutonomyLevel::WhitelistAuto, {}}));
  auto epoch = rig.hooks->host().control()->epoch.load();
  AiSettings s;
  // A managed embedding slot is invalid, so this part is skipped and the assistant slot set
  // earlier stays.
  s.model_config = AiConfig{{}, {}, SlotConfig{"", "", "vyr-managed", ""}, {"r"}};  // refused
  s.autonomy = json::parse(R"({"level":"sometimes","whitelist":[]})");               // refused
  // Strictness names are case-sensitive, so "Smart" is refused and the default smart remains.
  s.notify_strictness = "Smart";                                                    // refused
  s.glossary = std::vector<GlossaryTerm>{{"VYR", "VYR"}};
  rig.hooks->restore_settings(s);
  EXPECT_EQ(rig.hooks->model_config()->assistant, kOwn);
  EXPECT_EQ(rig.hooks->autonomy()->level, AutonomyLevel::WhitelistAuto);
  EXPECT_EQ(*rig.hooks->notify_strictness(), NotifyStrictness::Smart);
  // The rejected model config left the review list, and so the epoch, untouched.
  EXPECT_EQ(rig.hooks->host().control()->epoch.load(), epoch);

  AiSettings t;
  // A null level is stored as ConfirmAll, and the whitelist value is lower-cased as in
  // set_autonomy.
  t.autonomy = json::parse(R"({"level":null,"whitelist":[{"value":"A@B.example","domainRule":false}]})");
  t.notify_strictness = "contactsOnly";
  t.model_config = AiConfig{{}, kOwn, {}, {"new"}};
  rig.hooks->restore_settings(t);
  EXPECT_EQ(*rig.hooks->autonomy(), (AutonomyConfig{AutonomyLevel::ConfirmAll, {{"a@b.example", false}}}));
  EXPECT_EQ(*rig.hooks->notify_strictness(), NotifyStrictness::ContactsOnly);
  EXPECT_EQ(rig.hooks->model_config()->summarizer, kOwn);
  // The review list did change to {"new"}, yet the epoch stays.
  EXPECT_EQ(rig.hooks->host().control()->epoch.load(), epoch);  // restoring never revokes

  AiSettings out = rig.hooks->export_settings();
  // The level is written as "confirmAll", and whitelist members come out in key order.
  EXPECT_EQ(out.autonomy->dump(), R"({"level":"confirmAll","whitelist":[{"domainRule":false,"value":"a@b.example"}]})");
  EXPECT_EQ(out.notify_strictness, "contactsOnly");
  EXPECT_EQ(out.glossary, (std::vector<GlossaryTerm>{{"VYR", "VYR"}}));
  // No rebuild cursor is exported.
  EXPECT_FALSE(out.rebuild_cursor);
}

TEST(SettingsExchange, ExportBeforeAnySetAndWithBrokenLocks) {
  Rig rig;
  AiSettings out = rig.hooks->export_settings();
  // Export before any set gives a null level, an empty whitelist and "smart".
  EXPECT_EQ(out.autonomy->dump(), R"({"level":null,"whitelist":[]})");
  EXPECT_EQ(out.notify_strictness, "smart");
  rig.hooks->mark_setting_locks_broken();
  out = rig.hooks->export_settings();
  // With broken locks, every part is left out of the export.
  EXPECT_EQ(out.present_parts(), 0u);
  EXPECT_EQ(rig.hooks->set_notify_strictness(NotifyStrictness::All).error(), (AiError{"INTERNAL", "lock"}));
  EXPECT_EQ(rig.hooks->autonomy().error(), (AiError{"INTERNAL", "lock"}));
}

// ---- Commitments ------------------------------------------------------------------------------

std::vector<ThreadMessage> thread(std::initializer_list<const char*> ids) {
  std::vector<ThreadMessage> out;
  // Every message gets the same timestamp and a body "body of <id>"; the last field is true only
  // for ids whose second character is '2'.
  for (const char* id : ids) out.push_back({id, "2026-03-02T10:00:00+08:00", std::string("body of ") + id, id[1] == '2'});
  return out;
}

TEST(CommitmentReply, KeepsWellFormedConfidentItemsAndNamesTheirMessage) {
  const auto msgs = thread({"m1", "m2", "m3"});
  // The JSON is found inside surrounding prose. Only items whose who is exactly "me" or "them",
  // whose what is not blank and whose confidence reaches 80 after scaling are kept. 0.795 rounds
  // to 80 and stays; 0.79 gives 79 and is dropped; 1.7 is capped at 100; -1 is dropped.
  const std::string reply = R"(Sure: {"items":[
    {"who":"them","what":" send the deck ","dueHint":" 周五 ","confidence":0.8,"messageId":"m1"},
    {"who":"me","what":"pay","confidence":1.7},
    {"who":"them","what":"call back","confidence":0.795,"messageId":"elsewhere"},
    {"who":"them","what":"low","confidence":0.79},
    {"who":"Me","what":"x","confidence":0.9},
    {"who":" them","what":"x","confidence":0.9},
    {"who":"me","what":"   ","confidence":0.9},
    {"who":"me","what":"negative","confidence":-1}]} done)";
  // The contact address is kept as passed, not lower-cased.
  const auto got = read_commitment_reply(reply, "Ann@x.com", msgs);
  ASSERT_EQ(got.size(), 3u);
  // what and dueHint are trimmed.
  EXPECT_EQ(got[0].what, "send the deck");
  EXPECT_EQ(got[0].due_hint, "周五");
  EXPECT_EQ(got[0].confidence, 80);
  EXPECT_EQ(got[0].message_id, "m1");
  EXPECT_EQ(got[0].contact_addr, "Ann@x.com");
  EXPECT_EQ(got[1].confidence, 100);
  EXPECT_EQ(got[1].due_hint, "");
  EXPECT_EQ(got[1].message_id, "m3");  // none named: the newest message shown
  EXPECT_EQ(got[2].confidence, 80);
  EXPECT_EQ(got[2].message_id, "m3");  // one outside the thread is not taken
  // With more than ten messages only the first ten were shown: the tenth is the fallback and the
  // eleventh cannot be named.
  std::vector<ThreadMessage> many;
  // 14 messages, of which only the first ten (n0 to n9) are shown in the prompt.
  for (int i = 0; i < 14; ++i) many.push_back({"n" + std::to_string(i), "", "b", false});
  const auto late = read_commitment_reply(R"({"items":[{"who":"me","what":"w","confidence":1,"messageId":"n11"}]})", "a", many);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].message_id, "n9");
  const std::string prompt = commitment_prompt("a", many);
  EXPECT_NE(prompt.find("(id: n9)"), std::string::npos);
  EXPECT_EQ(prompt.find("(id: n10)"), std::string::npos);
}

TEST(CommitmentReply, AnUnreadableReplyGivesNoCommitments) {
  const auto msgs = thread({"m1"});
  // Shape errors void the whole reply: no JSON, a wrong key, items not an array, a string or
  // missing confidence, or one item lacking who. An empty items list also gives nothing.
  for (const char* reply : {"", "no json here", "{not json}", R"({"item":[]})", R"({"items":{}})",
                            R"({"items":[{"who":"me","what":"a","confidence":"0.9"}]})",
                            R"({"items":[{"who":"me","what":"a"}]})",
                            R"({"items":[{"who":"me","what":"a","confidence":0.9},{"what":"b","confidence":0.9}]})",
                            R"({"items":[]})"})
    EXPECT_TRUE(read_commitment_reply(reply, "a", msgs).empty()) << reply;
}

// Points the summarizer slot at the mock provider with its key, and gives m3 to acct-1 so a
// three-message thread sits in one mailbox.
class CommitmentCase : public ConnectionTestCase {
 protected:
  void SetUp() override {
    ConnectionTestCase::SetUp();
    (void)rig.vault->set("ai.summarizer.mock", kKey);
    ASSERT_TRUE(rig.hooks->set_model_config(AiConfig{{}, slot(), {}, {}}));
    rig.directory->owners["m3"] = "acct-1";
  }
  // Scripts a single chat answer; a non-200 status gets body "{}".
  void answer_with(const std::string& content, int status = 200) {
    json reply{{"choices", {{{"message", {{"content", content}}}, {"finish_reason", "stop"}}}},
               {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}};
    provider().script("POST /chat/completions",
                      json::array({json{{"status", status}, {"body", status == 200 ? reply.dump() : "{}"}}}));
  }
  // Opens an acct-1 guard and keeps it in guards for the test's lifetime while returning its
  // scope.
  Scope scope() {
    auto guard = rig.hooks->mailbox_scope("acct-1");
    EXPECT_TRUE(guard);
    guards.push_back(*guard);
    return *(*guard)->scope();
  }
  std::vector<std::shared_ptr<MailboxScopeGuard>> guards;
};

TEST_F(CommitmentCase, ExtractsThroughTheRealCoreWithTheThreadInThePrompt) {
  // Only the first item is kept; "pay" at 0.5 gives 50, below the threshold of 80.
  answer_with(R"({"items":[{"who":"them","what":"send the contract","dueHint":"2026-03-05","confidence":0.9,"messageId":"m2"},)"
              R"({"who":"me","what":"pay","confidence":0.5}]})");
  auto got = rig.hooks->extract_commitments("ann@x.com", thread({"m1", "m2", "m3"}), scope());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].what, "send the contract");
  EXPECT_EQ((*got)[0].message_id, "m2");
  // An extracted commitment has no id yet.
  EXPECT_EQ((*got)[0].id, "");
  auto log = provider().log();
  ASSERT_EQ(log.size(), 1u);
  // The prompt carries the contact address, each message id and each body.
  EXPECT_NE(log[0].body.find("ann@x.com"), std::string::npos);
  EXPECT_NE(log[0].body.find("(id: m2)"), std::string::npos);
  EXPECT_NE(log[0].body.find("body of m3"), std::string::npos);
  // The activity entry counts every message passed in and the commitments kept.
  auto entries = rig.hooks->activity_log().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "commitments");
  // Three messages were passed and one commitment was kept.
  EXPECT_EQ(entries[0].message, "msgs=3 kept=1");
  EXPECT_EQ(entries[0].kind, 3);
}

TEST_F(CommitmentCase, AFailedOrUnreadableModelAnswerIsNoCommitmentsNotAnError) {
  // A reply with no JSON is read as no commitments.
  answer_with("I could not find any.");
  auto plain = rig.hooks->extract_commitments("ann@x.com", thread({"m1"}), scope());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(plain->empty());
  answer_with("", 500);
  // A provider 500 also gives an empty result, here through the unscoped variant.
  auto failed = rig.hooks->extract_commitments_unscoped("ann@x.com", thread({"m1"}));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_TRUE(failed->empty());
}

TEST_F(CommitmentCase, EveryMessageMustSitInOneAuthorizedMailboxBeforeAnyCall) {
  // x9 belongs to acct-2, so the batch spans two mailboxes.
  EXPECT_EQ(rig.hooks->extract_commitments("a", thread({"m1", "x9"}), std::nullopt).error(),
            (AiError{"AI_SCOPE_DENIED", "A model batch must belong to one mailbox"}));
  // An unknown message has no owner and so no authorized mailbox.
  EXPECT_EQ(rig.hooks->extract_commitments("a", thread({"m1", "unknown"}), std::nullopt).error(),
            (AiError{"AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"}));
  // A scope opened for another mailbox is not this call's.
  auto other = rig.hooks->mailbox_scope("acct-2");
  ASSERT_TRUE(other);
  // A scope from acct-2 does not match the thread's mailbox acct-1.
  EXPECT_EQ(rig.hooks->extract_commitments("a", thread({"m1"}), *(*other)->scope()).error(),
            (AiError{"AI_CANCELLED", "Initiating mailbox/account context revoked"}));
  // An empty thread gives no commitments without calling the provider.
  EXPECT_TRUE(rig.hooks->extract_commitments("a", {}, std::nullopt)->empty());
  // Every refusal was decided before any model call.
  EXPECT_TRUE(provider().log().empty());
  EXPECT_TRUE(rig.hooks->activity_log().entries().empty()) << "refusals record nothing";
}

}  // namespace
}  // namespace vyr::ai
