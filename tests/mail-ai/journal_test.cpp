/*
 * Exercises the execution journal on real SQLite files in temporary folders: opening and
 * reopening, the private-database path rules, two connections writing one file at once, and the
 * rules that move one request reference's fact from dispatch to outcome. Tests drive
 * begin_dispatch, record_outcome and their batched forms. They check the result through get and
 * list, and also through raw_text, a separate read-only connection that returns the stored JSON
 * text as it is. model_fact gives one fixed request identity that most tests change field by
 * field. Where mark_lock_broken is called, it comes last, and the calls after it are expected to
 * fail with "journal lock".
 */
#include "mail-ai/journal/execution_journal.hpp"

#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include "libs/common/uuid.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/journal/pending_drafts.hpp"
#include "mail-ai/journal/private_database.hpp"
#include "tests/mail-ai/temp_dir.hpp"
#include "tests/mail-ai/host_fixture.hpp"

namespace vyr::ai {
namespace {

using corehost::testing::TempDir;
namespace fs = std::filesystem;

// Reads a value straight from the file with a connection of the test's own.
std::optional<std::string> raw_text(const fs::path& db, const std::string& sql) {
  // Returns the single text column of the query. It gives std::nullopt both when no row matches
  // and when the query fails, so a missing row compares equal to an earlier missing row.
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  store::Connection conn(h);
  auto r = store::query_optional<std::string>(conn, sql, {}, [](const store::Row& row) { return row.text(0); });
  return r ? *r : std::nullopt;
}

// Writes past the journal, to plant rows the journal itself would refuse. The five-second busy
// timeout makes it wait for the journal connection's lock instead of failing at once. ASSERT_TRUE
// in a void helper ends only this helper, not the calling test.
void raw_exec(const fs::path& db, const std::string& sql, store::Params params = {}) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  store::Connection conn(h);
  sqlite3_busy_timeout(h, 5000);
  ASSERT_TRUE(store::execute(conn, sql, params));
}

// Only the reference and the attempt vary. Two calls with the same arguments describe the same
// request, which the transition rules treat as a replay.
FactRecord model_fact(std::string ref = "r1", std::uint64_t attempt = 1) {
  FactRecord f;
  f.request_ref = std::move(ref);
  f.kind = "model";
  f.authorization = "managed";
  f.principal = "a@x.com";
  f.environment = "production";
  f.resource = "mailbox:acc-1";
  f.epoch = 1;
  f.operation = "chat";
  f.session_id = "s-1";
  f.request_hash = "h-1";
  f.idempotency_uuid = "idem-1";
  f.attempt = attempt;
  return f;
}

TEST(ExecutionJournal, SchemaInstallationIdAndReopen) {
  // Pins the length of the schema text, so any edit to the schema fails here until this number is
  // updated.
  EXPECT_EQ(kJournalSchema.size(), 468u);
  TempDir dir;
  const fs::path file = dir.path() / "production.sqlite";
  std::string first;
  {
    // Opens by folder and file name. The inner block closes this journal before the same file is
    // reopened by full path, so the second id is read back from disk.
    auto j = ExecutionJournal::open(dir.path(), "production.sqlite");
    ASSERT_TRUE(j) << j.error();
    auto id = (*j)->installation_id();
    ASSERT_TRUE(id) << id.error();
    auto parsed = Uuid::parse(*id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(parsed->to_string(), *id);
    EXPECT_EQ((*j)->installation_id(), id);  // asked again: the same
    first = *id;
  }
  auto again = ExecutionJournal::open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->installation_id(), first);
  // WAL mode lets readers such as raw_text's own connection run alongside the journal's writer.
  EXPECT_EQ(raw_text(file, "PRAGMA journal_mode"), "wal");
  // The names are sorted before they are joined, so the expected string lists every table in a
  // fixed order; adding a table breaks this check.
  EXPECT_EQ(raw_text(file, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
            "ai_execution_facts,ai_execution_meta,ai_pending_drafts");
}

TEST(PrivateDatabase, LinkedFolderIsFollowedLinkedFileRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  // A symlinked folder on the path is followed, and the file is created in the folder it points
  // to.
  auto through_link = ExecutionJournal::open(dir.path() / "linked" / "production.sqlite");
  ASSERT_TRUE(through_link) << through_link.error();
  EXPECT_TRUE(fs::exists(dir.path() / "real" / "production.sqlite"));

  fs::create_symlink(dir.path() / "real" / "production.sqlite", dir.path() / "real" / "alias.sqlite");
  // A symlink that is the database file itself is refused, with SQLite's open error.
  auto alias = ExecutionJournal::open(dir.path() / "real" / "alias.sqlite");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error(), "unable to open database file");

  struct Case {
    fs::path path;
    std::string expected;
  };
  // A path ending in a separator has no file name, and a bare file name has no folder. A folder
  // that does not exist gives the operating system's message.
  const Case cases[] = {
      {dir.path() / "real" / "", "private database filename missing"},
      {"production.sqlite", "private database directory missing"},
      {dir.path() / "missing" / "production.sqlite", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = open_private_database(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The journal and the draft store each hold their own connection to one file. 300
// dispatch-and-outcome pairs and 300 draft saves run in parallel threads, and any busy or locked
// error counts as a failure.
TEST(ExecutionJournal, JournalAndDraftConnectionsWriteTheSameFileConcurrently) {
  TempDir dir;
  auto journal = ExecutionJournal::open(dir.path() / "production.sqlite");
  ASSERT_TRUE(journal);
  PendingDraftStore drafts;
  ASSERT_TRUE(drafts.open(dir.path(), "production.sqlite"));
  constexpr int kEach = 300;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto note = [&](const std::string& e) {
    std::lock_guard lk(mu);
    // failures++ == 0 holds only for the first failure, so the report shows the earliest message.
    // The mutex guards the string, which the atomic count does not.
    if (failures++ == 0) first_failure = e;
  };
  std::thread facts([&] {
    for (int i = 0; i < kEach; ++i) {
      auto f = model_fact("r" + std::to_string(i));
      // References r0 to r299 are all distinct, so each dispatch is a first dispatch and must
      // succeed.
      if (auto r = (*journal)->begin_dispatch(f); !r) note(r.error());
      f.state = FactState::Completed;
      if (auto r = (*journal)->record_outcome(f); !r) note(r.error());
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kEach; ++i) {
      DraftFields d;
      d.to = "b@x.com";
      d.created_at = static_cast<std::uint64_t>(i);
      if (auto r = drafts.save("a@x.com", d); !r) note(r.error().to_string());
    }
  });
  facts.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // An empty resource lists every resource of the principal, so all 300 facts must be present.
  EXPECT_EQ((*journal)->list("a@x.com", "")->size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(drafts.list("a@x.com")->size(), static_cast<std::size_t>(kEach));
}

// The life of one request reference, step by step: each step's verdict, and after a refusal the
// stored row is byte-identical to what it was.
TEST(FactStore, TransitionTable) {
  TempDir dir;
  const fs::path file = dir.path() / "production.sqlite";
  auto opened = ExecutionJournal::open(file);
  ASSERT_TRUE(opened);
  auto& j = **opened;
  const std::string row_sql = "SELECT record FROM ai_execution_facts WHERE reference='r1'";
  const std::string already = "request already dispatched; query its facts, do not replay";
  const std::string mismatch = "request ownership or content mismatch";
  const std::string immutable = "immutable dispatch ownership changed";

  // Starts from model_fact("r1", attempt) and applies one change. Each step therefore differs from
  // the first dispatch only in the fields it names.
  auto with = [](std::function<void(FactRecord&)> change, std::uint64_t attempt = 1) {
    FactRecord f = model_fact("r1", attempt);
    change(f);
    return f;
  };
  auto state_is = [](FactState s, std::uint64_t attempt) {
    return [=](const FactRecord& f) {
      EXPECT_EQ(f.state, s);
      EXPECT_EQ(f.attempt, attempt);
    };
  };
  // dispatch chooses between begin_dispatch and record_outcome. check runs on the record that get
  // returns after the step is accepted.
  struct Step {
    const char* name;
    bool dispatch;
    FactRecord record;
    std::string expected;  // "" accepted
    std::function<void(const FactRecord&)> check;
  };
  const std::vector<Step> steps = {
      {"outcome before dispatch", false, model_fact(), "cannot record outcome before durable dispatch", nullptr},
      {"empty reference", true, with([](FactRecord& f) { f.request_ref.clear(); }), "invalid dispatch identity", nullptr},
      {"empty principal", true, with([](FactRecord& f) { f.principal.clear(); }), "invalid dispatch identity", nullptr},
      {"empty resource", true, with([](FactRecord& f) { f.resource.clear(); }), "invalid dispatch identity", nullptr},
      {"epoch 0", true, with([](FactRecord& f) { f.epoch = 0; }), "invalid dispatch identity", nullptr},
      {"dispatch", true, model_fact(), "", state_is(FactState::Dispatched, 1)},
      {"identical dispatch again", true, model_fact(), already, nullptr},
      {"other session", true, with([](FactRecord& f) { f.session_id = "s-2"; }), mismatch, nullptr},
      {"other content", true, with([](FactRecord& f) { f.request_hash = "h-2"; }), mismatch, nullptr},
      {"other environment", true, with([](FactRecord& f) { f.environment = "staging"; }), mismatch, nullptr},
      {"next attempt without a 401", true, model_fact("r1", 2), already, nullptr},
      {"401 received", false,
       with([](FactRecord& f) {
         // A 401 response at attempt 1 is what opens a retry. The steps after it show that only
         // attempt 2 may be dispatched; attempt 3 is refused.
         f.state = FactState::ResponseReceived;
         f.http_status = 401;
         f.server_request_id = "srv-0";
       }),
       "", state_is(FactState::ResponseReceived, 1)},
      {"attempt + 2 after the 401", true, model_fact("r1", 3), already, nullptr},
      {"attempt + 1 after the 401", true, model_fact("r1", 2), "",
       [](const FactRecord& f) {
         // An accepted retry starts a new Dispatched record at attempt 2 rather than updating the
         // old one.
         EXPECT_EQ(f.state, FactState::Dispatched);
         EXPECT_EQ(f.attempt, 2u);
         EXPECT_FALSE(f.http_status);  // nothing of the old record is kept
         EXPECT_FALSE(f.server_request_id);
       }},
      {"attempt + 1 again without a new 401", true, model_fact("r1", 3), already, nullptr},
      {"stale attempt", false, with([](FactRecord& f) { f.state = FactState::Completed; }, 1), "stale dispatch attempt",
       nullptr},
      {"other operation", false, with([](FactRecord& f) { f.operation = "digest"; }, 2), immutable, nullptr},
      {"other epoch", false, with([](FactRecord& f) { f.epoch = 2; }, 2), immutable, nullptr},
      {"other kind", false, with([](FactRecord& f) { f.kind = "tool"; }, 2), immutable, nullptr},
      {"response with other authorization", false,
       with(
           [](FactRecord& f) {
             // This outcome is accepted even though its authorization differs from the dispatch.
             // The next step's check shows the stored authorization is still "managed", so an
             // outcome does not overwrite it.
             f.authorization = "byok";
             f.idempotency_uuid = "idem-2";
             f.state = FactState::ResponseReceived;
             f.http_status = 200;
             f.server_request_id = "srv-1";
             f.effect_id = "eff-1";
             f.prompt_tokens = 10;
             f.completion_tokens = 20;
             f.audit = json::Value{{"reference", "r1"}};
           },
           2),
       "", state_is(FactState::ResponseReceived, 2)},
      {"outcome leaving members absent", false, with([](FactRecord& f) { f.state = FactState::PendingUnknown; }, 2), "",
       [](const FactRecord& f) {
         // A PendingUnknown outcome that sets no other members keeps the previous response's
         // status, server id, tokens and audit. effect_id, by contrast, is stored as passed.
         EXPECT_EQ(f.state, FactState::PendingUnknown);
         EXPECT_EQ(f.http_status, 200);
         EXPECT_EQ(f.server_request_id, "srv-1");
         EXPECT_EQ(f.prompt_tokens, 10u);
         EXPECT_EQ(f.completion_tokens, 20u);
         EXPECT_EQ(f.audit, (json::Value{{"reference", "r1"}}));
         EXPECT_FALSE(f.effect_id);  // taken as given
         EXPECT_EQ(f.authorization, "managed");
       }},
      {"completed at a later attempt", false, with([](FactRecord& f) { f.state = FactState::Completed; }, 3), "",
       state_is(FactState::Completed, 3)},
      {"failed over completed carries a reconciliation", false,
       with(
           [](FactRecord& f) {
             // Completed is final. A Failed outcome at the same attempt is accepted, but only its
             // reconciliation is stored; the state and the 200 status stay.
             f.state = FactState::Failed;
             f.http_status = 500;
             f.reconciliation = json::Value{{"status", "done"}};
           },
           3),
       "",
       [](const FactRecord& f) {
         EXPECT_EQ(f.state, FactState::Completed);
         EXPECT_EQ(f.http_status, 200);
         EXPECT_EQ(f.reconciliation, (json::Value{{"status", "done"}}));
       }},
      {"later attempt over completed", false, with([](FactRecord& f) { f.state = FactState::PendingUnknown; }, 4), "",
       [](const FactRecord& f) {
         // An outcome at attempt 4 over the fact completed at attempt 3 is accepted yet changes
         // nothing.
         EXPECT_EQ(f.state, FactState::Completed);
         EXPECT_EQ(f.attempt, 3u);
         EXPECT_EQ(f.reconciliation, (json::Value{{"status", "done"}}));  // kept: none passed
       }},
      {"dispatch over a final fact", true, model_fact("r1", 4), already, nullptr},
  };
  // Each step is judged on the raw row. An accepted step must leave exactly the stored form of
  // what get returns. A refused step must leave the row text unchanged, including the early steps
  // where no row exists and both reads are std::nullopt.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto before = raw_text(file, row_sql);
    auto r = s.dispatch ? j.begin_dispatch(s.record) : j.record_outcome(s.record);
    if (s.expected.empty()) {
      ASSERT_TRUE(r) << r.error();
      auto stored = j.get("a@x.com", "mailbox:acc-1", "r1");
      ASSERT_TRUE(stored);
      if (s.check) s.check(*stored);
      EXPECT_EQ(raw_text(file, row_sql), stored->to_stored_json());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), s.expected);
      EXPECT_EQ(raw_text(file, row_sql), before) << "a refused write changed the row";
    }
  }
}

// The single retry after a 401 applies only to kind "model". A tool request with the same 401
// history is still refused at attempt 2.
TEST(FactStore, RetryRuleIsForModelRequestsOnly) {
  TempDir dir;
  auto j = *ExecutionJournal::open(dir.path() / "production.sqlite");
  FactRecord tool = model_fact("t1");
  tool.kind = "tool";
  ASSERT_TRUE(j->begin_dispatch(tool));
  tool.state = FactState::ResponseReceived;
  tool.http_status = 401;
  ASSERT_TRUE(j->record_outcome(tool));
  tool.attempt = 2;
  tool.state = FactState::Dispatched;
  EXPECT_EQ(j->begin_dispatch(tool).error(), "request already dispatched; query its facts, do not replay");
}

// A "background" claim follows its own rule. The next attempt is allowed only after a Failed
// outcome: never while Dispatched, never by skipping an attempt, and never after Completed.
TEST(FactStore, ABackgroundClaimIsDispatchedAgainOnlyAfterItWasBookedFailed) {
  TempDir dir;
  auto j = *ExecutionJournal::open(dir.path() / "production.sqlite");
  FactRecord claim = model_fact("c1");
  claim.kind = "background";
  ASSERT_TRUE(j->begin_dispatch(claim));
  FactRecord next = claim;
  next.attempt = claim.attempt + 1;
  EXPECT_EQ(j->begin_dispatch(next).error(), "request already dispatched; query its facts, do not replay")
      << "a claim in flight is never taken twice";
  FactRecord failed = claim;
  failed.state = FactState::Failed;
  ASSERT_TRUE(j->record_outcome(failed));
  FactRecord skipping = claim;
  skipping.attempt = claim.attempt + 2;
  EXPECT_FALSE(j->begin_dispatch(skipping)) << "only the next attempt";
  ASSERT_TRUE(j->begin_dispatch(next));
  EXPECT_EQ(j->get(claim.principal, claim.resource, claim.request_ref)->state, FactState::Dispatched);
  FactRecord done = next;
  done.state = FactState::Completed;
  ASSERT_TRUE(j->record_outcome(done));
  FactRecord again = next;
  again.attempt = next.attempt + 1;
  EXPECT_FALSE(j->begin_dispatch(again)) << "a completed claim stays completed";
}

// Each batch call returns one result per input, in input order. A refused record, such as "b"
// already dispatched or "zz" never dispatched, does not stop "a" and "c" from being written.
TEST(FactStore, BatchedWritesAnswerPerRecordAndARefusalLeavesTheOthers) {
  TempDir dir;
  auto j = *ExecutionJournal::open(dir.path() / "production.sqlite");
  ASSERT_TRUE(j->begin_dispatch(model_fact("b")));
  auto written = j->begin_dispatches({model_fact("a"), model_fact("b"), model_fact("c")});
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[0]);
  EXPECT_EQ(written[1].error(), "request already dispatched; query its facts, do not replay");
  EXPECT_TRUE(written[2]);
  FactRecord a = model_fact("a"), c = model_fact("c"), missing = model_fact("zz");
  a.state = c.state = missing.state = FactState::Completed;
  auto outcomes = j->record_outcomes({a, missing, c});
  EXPECT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[1].error(), "cannot record outcome before durable dispatch");
  EXPECT_TRUE(outcomes[2]);
  FactRecord fa = model_fact("a");
  EXPECT_EQ(j->get(fa.principal, fa.resource, fa.request_ref)->state, FactState::Completed);
  EXPECT_EQ(j->get(fa.principal, fa.resource, model_fact("c").request_ref)->state, FactState::Completed);
  j->mark_lock_broken();
  // With the lock broken, every record of a batch gets its own "journal lock" error.
  for (const auto& r : j->begin_dispatches({model_fact("d"), model_fact("e")})) EXPECT_EQ(r.error(), "journal lock");
}

// record_reconciliation takes only the key, not a whole record. A caller holding an older copy
// therefore cannot undo an outcome written since: state and status keep the newer values, and only
// the reconciliation is added.
TEST(FactStore, ReconciliationIsMergedIntoTheCurrentFact) {
  TempDir dir;
  auto j = *ExecutionJournal::open(dir.path() / "production.sqlite");
  ASSERT_TRUE(j->begin_dispatch(model_fact()));
  FactRecord stale_copy = *j->get("a@x.com", "mailbox:acc-1", "r1");  // what reconciliation read first
  FactRecord newer = model_fact();
  newer.state = FactState::ResponseReceived;
  newer.http_status = 200;
  ASSERT_TRUE(j->record_outcome(newer));  // a worker's outcome lands meanwhile
  ASSERT_TRUE(j->record_reconciliation(stale_copy.principal, stale_copy.resource, stale_copy.request_ref,
                                       json::Value{{"state", "succeeded"}}));
  auto now = j->get("a@x.com", "mailbox:acc-1", "r1");
  EXPECT_EQ(now->state, FactState::ResponseReceived);
  EXPECT_EQ(now->http_status, 200);
  EXPECT_EQ(now->reconciliation, (json::Value{{"state", "succeeded"}}));
  // An unknown reference is refused with the same message as an outcome before dispatch.
  EXPECT_EQ(j->record_reconciliation("a@x.com", "mailbox:acc-1", "nope", nullptr).error(),
            "cannot record outcome before durable dispatch");
}

// list orders by first dispatch, not by reference or resource. z, a and b were dispatched in that
// order, so "zab" is expected. The fact "m" belongs to another principal and never appears.
TEST(FactStore, ListingOrderOwnersAndBrokenLock) {
  TempDir dir;
  auto j = *ExecutionJournal::open(dir.path() / "production.sqlite");
  auto fact = [](std::string ref, std::string principal, std::string resource) {
    FactRecord f = model_fact(std::move(ref));
    f.principal = std::move(principal);
    f.resource = std::move(resource);
    return f;
  };
  ASSERT_TRUE(j->begin_dispatch(fact("z", "a@x.com", "mailbox:2")));
  ASSERT_TRUE(j->begin_dispatch(fact("a", "a@x.com", "mailbox:1")));
  ASSERT_TRUE(j->begin_dispatch(fact("m", "b@x.com", "mailbox:1")));
  ASSERT_TRUE(j->begin_dispatch(fact("b", "a@x.com", "operation:digest")));
  FactRecord out = fact("z", "a@x.com", "mailbox:2");
  out.state = FactState::Completed;
  ASSERT_TRUE(j->record_outcome(out));  // a rewrite keeps the first-dispatch position
  auto refs = [](const std::vector<FactRecord>& v) {
    std::string s;
    for (const auto& f : v) s += f.request_ref;
    return s;
  };
  EXPECT_EQ(refs(*j->list("a@x.com", "")), "zab");
  EXPECT_EQ(refs(*j->list("a@x.com", "mailbox:1")), "a");
  EXPECT_EQ(refs(*j->list("c@x.com", "")), "");

  j->mark_lock_broken();
  // With the lock broken, get gives no record. The other calls report "journal lock" as their
  // error.
  EXPECT_FALSE(j->get("a@x.com", "mailbox:1", "a"));
  EXPECT_EQ(j->list("a@x.com", "").error(), "journal lock");
  EXPECT_EQ(j->begin_dispatch(fact("n", "a@x.com", "mailbox:1")).error(), "journal lock");
  EXPECT_EQ(j->installation_id().error(), "journal lock");
}

TEST(FactStore, CorruptRowFailsOnlyItsPrincipalsListing) {
  TempDir dir;
  const fs::path file = dir.path() / "production.sqlite";
  auto j = *ExecutionJournal::open(file);
  ASSERT_TRUE(j->begin_dispatch(model_fact()));
  FactRecord other = model_fact("o1");
  other.principal = "b@x.com";
  ASSERT_TRUE(j->begin_dispatch(other));
  raw_exec(file, "INSERT INTO ai_execution_facts VALUES ('a@x.com','mailbox:acc-1','bad',?1)",
           {R"({"request_ref":"bad","epoch":1.5})"});
  auto listed = j->list("a@x.com", "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "invalid type: floating point `1.5`, expected u64 at line 1 column 32");
  EXPECT_FALSE(j->get("a@x.com", "mailbox:acc-1", "bad"));
  EXPECT_EQ(j->list("b@x.com", "")->size(), 1u);

  // An unknown state name is as fatal as a wrong type.
  raw_exec(file, "UPDATE ai_execution_facts SET record=?1 WHERE reference='bad'", {R"({"request_ref":"bad","state":"lost"})"});
  listed = j->list("a@x.com", "");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("unknown variant `lost`")) << listed.error();

  // Reading is strict about types and state names but lenient about members that are missing or
  // unknown.
  raw_exec(file, "UPDATE ai_execution_facts SET record=?1 WHERE reference='bad'", {R"({"request_ref":"bad","x":1})"});
  auto ok = j->get("a@x.com", "mailbox:acc-1", "bad");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, FactState::Dispatched);  // missing state reads as dispatched; unknown member ignored
}

// The stored form writes members in declared order, with absent ones as null. The public form is
// an object whose keys come in alphabetical order, as its prefix shows. Both read back to a record
// equal to the original.
TEST(FactRecord, StoredFormPublicFormAndReader) {
  FactRecord f = model_fact();
  f.http_status = 401;
  f.audit = json::Value{{"kind", "model"}, {"reference", "r1"}};
  EXPECT_EQ(f.to_stored_json(),
            R"({"request_ref":"r1","kind":"model","authorization":"managed","state":"dispatched","principal":"a@x.com",)"
            R"("environment":"production","resource":"mailbox:acc-1","epoch":1,"operation":"chat","session_id":"s-1",)"
            R"("request_hash":"h-1","idempotency_uuid":"idem-1","server_request_id":null,"effect_id":null,"http_status":401,)"
            R"("attempt":1,"prompt_tokens":null,"completion_tokens":null,"audit":{"kind":"model","reference":"r1"},"reconciliation":null})");
  auto pub = json::write(f.to_public_json_object());
  EXPECT_TRUE(pub.starts_with(R"({"attempt":1,"audit":{"kind":"model","reference":"r1"},"authorization":"managed",)")) << pub;
  EXPECT_EQ(FactRecord::from_stored(f.to_stored_json()), f);
  EXPECT_EQ(FactRecord::from_json(*json::read(pub)), f);

  struct Case {
    const char* text;
    std::string expected;  // "" reads
  };
  // from_stored also accepts an array of all 20 members in stored order. It rejects a short array,
  // duplicate keys, out-of-range integers, wrong types, and a state name whose case differs from
  // the stored lower-case form.
  const Case cases[] = {
      {R"(["r1","model","byok","completed","p","e","res",3,"op","s","h","i",null,null,null,1,null,null,null,null])", ""},  // array form
      {R"(["r1","model","byok","completed"])", "invalid length 4, expected struct FactRecord with 20 elements"},
      {R"({"request_ref":"a","request_ref":"b"})", "duplicate field `request_ref`"},
      {R"({"http_status":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"attempt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string"},
      {R"({"state":"Completed"})", "unknown variant `Completed`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = FactRecord::from_stored(c.text);
    // Only the array form reads. Its state and epoch are checked to prove that array positions map
    // to the right members.
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->state, FactState::Completed);
      EXPECT_EQ(r->epoch, 3u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    }
  }
}

// query_mailbox_facts needs an installed host and uses "local:" plus the installation id as the
// principal. It keeps facts on mailboxes the authority lists now, plus resources that are not
// mailboxes, so f2 on mailbox:gone is hidden.
TEST(FactStore, QueryMailboxFactsKeepsToEligibleMailboxes) {
  TempDir dir;
  auto journal = *ExecutionJournal::open(dir.path() / "production.sqlite");
  auto boxes = std::make_shared<testing::FakeMailboxes>(std::vector<std::string>{"acc-1"});
  HostState host;
  EXPECT_EQ(query_mailbox_facts(host, "").error(), (AiError{"AI_HOST", "AI host installation is not configured"}));
  ASSERT_TRUE(host.install(InstalledHost{"production", *journal->installation_id(), journal, boxes}));
  const std::string principal = "local:" + *journal->installation_id();
  for (auto [ref, res] : {std::pair{"f1", "mailbox:acc-1"}, std::pair{"f2", "mailbox:gone"}, std::pair{"f3", "operation:digest"}}) {
    FactRecord f = model_fact(ref);
    f.principal = principal;
    f.resource = res;
    ASSERT_TRUE(journal->begin_dispatch(f));
  }
  auto all = query_mailbox_facts(host, "");
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  // Results are public-form JSON objects in dispatch order.
  EXPECT_EQ((*all)[0]["request_ref"], "f1");
  EXPECT_EQ((*all)[1]["request_ref"], "f3");
  EXPECT_TRUE((*all)[0]["reconciliation"].is_null());
  // A mailbox argument narrows the result to that mailbox, and is refused if the authority does
  // not list it.
  auto one = query_mailbox_facts(host, "acc-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(query_mailbox_facts(host, "gone").error(), (AiError{"AI_SCOPE_DENIED", "Mailbox not authorized"}));
  // Any failure text from the authority maps to the same INTERNAL error. Clearing it lets the
  // journal's own error show next.
  boxes->fail("x");
  EXPECT_EQ(query_mailbox_facts(host, "").error(), (AiError{"INTERNAL", "mailbox authority"}));
  boxes->fail(std::nullopt);
  journal->mark_lock_broken();
  EXPECT_EQ(query_mailbox_facts(host, "").error(), (AiError{"AI_FACTS", "Cannot query execution journal"}));
}

}  // namespace
}  // namespace vyr::ai
