/*
 * Checks the storage behind the assistant features: message labels, label corrections and rules,
 * calendar events, commitments, embedding vectors, sender and contact statistics, and thread
 * lookups. The fixture creates one account with an inbox and a sent folder, and msg inserts a
 * message with a chosen sender, subject, date text, size, recipients and deleted flag. Recurring
 * themes are upserts that keep user-set columns, stored numbers clamped when read back, and
 * malformed rows being either skipped or failing the read. Another is address matching on whole
 * addresses, where LIKE wildcards in the input are taken literally.
 */
#include <algorithm>
#include <cstring>

#include "libs/mail-core/storage/commitments.hpp"
#include "libs/mail-core/storage/contact_stats.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "libs/mail-core/storage/vectors.hpp"
#include "tests/libs/mail-core/storage/store_fixture.hpp"

namespace vyr::store {
namespace {

using testing::exec;
using testing::make_message;
using testing::scalar;

class AssistantTables : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The account address is stored with spaces and mixed case, so the self-checks below prove
    // that comparison trims and folds case.
    add_account("a1", "  Me@Example.com ");
    add_folder("f1", "a1", "INBOX", SpecialUse::Inbox);
    add_folder("sent", "a1", "Sent", SpecialUse::Sent);
  }
  // The display name is always "Name of " plus the sender, so expected names can be predicted. The
  // recipient text is written by a separate call after the insert, and the ASSERT inside this void
  // helper only ends the helper, not the test.
  void msg(const std::string& id, std::uint32_t uid, const std::string& from, const std::string& subject,
           const std::string& date, std::int64_t size = 0, const std::string& folder = "f1",
           std::optional<std::string> to = std::nullopt, bool deleted = false) {
    auto m = make_message(id, "a1", folder, uid);
    m.from_addr = from;
    m.from_name = "Name of " + from;
    m.subject = subject;
    m.date = date;
    m.size = size;
    m.deleted = deleted;
    add_message(m);
    if (to) {
      ASSERT_TRUE(set_message_to_addr(db, id, *to));
    }
  }
};

// A label is keyed by message and label name, so the second "important" write replaces the first.
// count_labelled gives 2 here from the two labels on a single message.
TEST_F(AssistantTables, LabelsCorrectionsAndRules) {
  msg("m1", 1, "a@x", "s", "2024-01-02");
  msg("m2", 2, "a@x", "s", "2024-01-03");
  ASSERT_TRUE(upsert_message_label(db, "m1", "promotion", "llm", 10));
  ASSERT_TRUE(upsert_message_label(db, "m1", "important", "user", 11));
  ASSERT_TRUE(upsert_message_label(db, "m1", "important", "rule", 12));
  EXPECT_EQ(*messages_by_label(db, "f1", "promotion", 10), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(*messages_by_label(db, "f1", "important", 10), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(*count_labelled(db, "f1"), 2);
  auto unl = list_unlabelled(db, "f1", 10);
  ASSERT_EQ(unl->size(), 1u);
  EXPECT_EQ((*unl)[0].id, "m2");
  ASSERT_TRUE(labels_of_message(db, "m1")->has_value());
  EXPECT_FALSE(labels_of_message(db, "m2")->has_value());

  // Seven corrections of one sender: the newest five, newest first; a repeat only refreshes `at`.
  for (int i = 0; i < 7; ++i) {
    std::string id = "c" + std::to_string(i);
    msg(id, 100 + i, "news@x", "n", "2024");
    ASSERT_TRUE(record_label_correction(db, id, "news@x", "", "newsletter", 100 + i));
  }
  ASSERT_TRUE(record_label_correction(db, "c0", "other@x", "important", "newsletter", 1000));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM label_corrections WHERE message_pk='c0'"), 1);
  EXPECT_EQ(*recent_corrections(db, "news@x", "newsletter"),
            (std::vector<std::string>{"c0", "c6", "c5", "c4", "c3"}));

  // r2 matches the same account, kind and value as r1, so it replaces r1. It takes the new id and
  // label but keeps r1's 12 hits and its time of 100 rather than 900. The built-in rule, with an
  // empty account, lists first and cannot be deleted; delete returns 0 rows.
  ASSERT_TRUE(upsert_label_rule(db, "r-builtin", "", "from_domain", "news.com", "newsletter", true, 500));
  ASSERT_TRUE(upsert_label_rule(db, "r1", "a1", "from_addr", "a@x", "promotion", false, 100));
  exec(db, "UPDATE label_rules SET hits=12 WHERE id='r1'");
  ASSERT_TRUE(upsert_label_rule(db, "r2", "a1", "from_addr", "a@x", "important", false, 900));
  auto rules = load_label_rules(db);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].id, "r-builtin");
  EXPECT_EQ((*rules)[1], (LabelRuleRow{"r2", "a1", "from_addr", "a@x", "important", false, 12, 100}));
  EXPECT_EQ(*delete_label_rule(db, "r-builtin"), 0);
  EXPECT_EQ(*bump_label_rule_hits(db, "r2"), 1);
  EXPECT_EQ(*delete_label_rule(db, "r2"), 1);

  // Deleting a message also removes its labels.
  exec(db, "DELETE FROM messages WHERE id='m1'");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_labels"), 0);
}

// A second upsert takes the new title and end time but keeps the stored confirmed, muted, reminder
// and creation values.
TEST_F(AssistantTables, EventsKeepUserChoices) {
  CalendarEvent e;
  e.id = "e1";
  e.title = "Standup";
  e.start_at = 10000;
  e.all_day = true;
  e.created_at = 5;
  ASSERT_TRUE(upsert_event(db, e));
  EXPECT_EQ(*get_event(db, "e1"), std::vector<CalendarEvent>{e});
  ASSERT_TRUE(set_event_confirmed(db, "e1", true));
  ASSERT_TRUE(set_event_remind_minutes(db, "e1", 30));
  ASSERT_TRUE(set_event_muted(db, "e1", true));
  CalendarEvent again = e;
  again.title = "Standup (moved)";
  again.confirmed = false;
  again.created_at = 99;
  again.end_at = 20000;
  ASSERT_TRUE(upsert_event(db, again));
  CalendarEvent got = (*get_event(db, "e1"))[0];
  EXPECT_EQ(got.title, "Standup (moved)");
  EXPECT_EQ(got.end_at, 20000);
  EXPECT_TRUE(got.confirmed);
  EXPECT_TRUE(got.muted);
  EXPECT_EQ(got.remind_minutes, 30u);
  EXPECT_EQ(got.created_at, 5);
  EXPECT_TRUE(get_event(db, "none")->empty());

  // Values read back are clamped: confidence to 0..100, and a negative reminder or creation time
  // to 0.
  exec(db, "UPDATE ai_events SET confidence=250, remind_minutes=-1, created_at=-7");
  got = (*get_event(db, "e1"))[0];
  EXPECT_EQ(got.confidence, 100);
  EXPECT_EQ(got.remind_minutes, 0u);
  EXPECT_EQ(got.created_at, 0);
  exec(db, "UPDATE ai_events SET confidence=-5");
  EXPECT_EQ((*get_event(db, "e1"))[0].confidence, 0);
  EXPECT_EQ(*delete_event(db, "e1"), 1);
}

TEST_F(AssistantTables, EventRangesAndDueReminders) {
  const std::int64_t t = 1'700'000'000;
  auto ev = [&](const std::string& id, std::int64_t start, bool confirmed, bool muted, const std::string& src = "") {
    CalendarEvent e;
    e.id = id;
    e.start_at = start;
    e.confirmed = confirmed;
    e.muted = muted;
    e.source_message = src;
    ASSERT_TRUE(upsert_event(db, e));
  };
  ev("due", t + 900, true, false, "m1");
  ev("unconfirmed", t + 900, false, false);
  ev("muted", t + 900, true, true);
  ev("later", t + 2000, true, false, "m1");
  // The numbers put each reminder 900 seconds before the start. "due" then reminds at t, the
  // current time, while "edge" reminds at t-120, the open lower end. So the window runs from after
  // t-120 up to and including t. Unconfirmed and muted events never fire, and "later" reminds
  // after t.
  ev("edge", t - 120 + 900, true, false);  // reminder exactly at the open end: not due
  auto due = due_reminders(db, t, t - 120, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].id, "due");
  // Both bounds are inclusive, "edge" sitting on the lower one and "later" on the upper; results
  // are in start order.
  auto range = events_in_range(db, t - 120 + 900, t + 2000, 10);
  std::vector<std::string> ids;
  for (const auto& e : *range) ids.push_back(e.id);
  EXPECT_EQ(ids.front(), "edge");
  EXPECT_EQ(ids.back(), "later");
  EXPECT_EQ(ids.size(), 5u);
  auto by_msg = events_by_source_message(db, "m1");
  ASSERT_EQ(by_msg->size(), 2u);
  EXPECT_EQ((*by_msg)[0].id, "due");
}

// The stored confidence of 140 reads back as 100. The contact is matched exactly, so "BOB@x" finds
// nothing.
TEST_F(AssistantTables, Commitments) {
  Commitment done{"c-done", "bob@x", "m1", "them", "send deck", "", 140, "done", "", 2000};
  Commitment pending{"c-pend", "bob@x", "m2", "me", "call", "friday", 50, "pending", "", 1000};
  ASSERT_TRUE(upsert_commitment(db, done));
  ASSERT_TRUE(upsert_commitment(db, pending));
  auto list = list_commitments_for_contact(db, "bob@x");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "c-pend");
  EXPECT_EQ((*list)[1].confidence, 100);  // stored 140
  EXPECT_TRUE(list_commitments_for_contact(db, "BOB@x")->empty());
  ASSERT_TRUE(update_commitment_status(db, "c-done", "scheduled", "ev-1"));
  Commitment reopen = done;
  reopen.status = "pending";
  reopen.derived_event_id = "";
  reopen.confidence = 10;
  reopen.created_at = 1;
  reopen.what = "send the deck";
  // Re-upserting keeps the stored status, derived event, creation time and confidence while taking
  // the new text.
  ASSERT_TRUE(upsert_commitment(db, reopen));
  auto got = **get_commitment(db, "c-done");
  EXPECT_EQ(got.status, "scheduled");
  EXPECT_EQ(got.derived_event_id, "ev-1");
  EXPECT_EQ(got.what, "send the deck");
  EXPECT_EQ(got.confidence, 100);
  EXPECT_EQ(got.created_at, 2000);
  // An unknown id yields false from the status update and an empty optional from the lookup.
  EXPECT_FALSE(*update_commitment_status(db, "nope", "done", ""));
  EXPECT_FALSE(get_commitment(db, "nope")->has_value());
}

TEST_F(AssistantTables, VectorsSkipMalformedRows) {
  msg("m1", 1, "a@x", "s", "d");
  msg("m2", 2, "a@x", "s", "d");
  msg("m3", 3, "a@x", "s", "d");
  msg("m4", 4, "a@x", "s", "d");
  msg("m5", 5, "a@x", "s", "d");
  // Packs each float as four little-endian bytes, the layout the loader decodes.
  auto blob = [](std::vector<float> v) {
    Bytes b(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &v[i], 4);
      for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    return b;
  };
  auto put = [&](const char* id, const char* model, std::int64_t dim, const Bytes& b) {
    ASSERT_TRUE(execute(db, "INSERT INTO ai_vectors (message_pk, model, dim, vec) VALUES (?1,?2,?3,?4)", {id, model, dim, b}));
  };
  // Only m1 is well formed. m2 has 16 bytes for dim 3, m3 has dim 0, m4 has a dim above the
  // accepted size, and m5 belongs to another model.
  put("m1", "e1", 3, blob({1.5f, -2.0f, 0.25f}));
  put("m2", "e1", 3, blob({1, 2, 3, 4}));  // 16 bytes for dim 3
  put("m3", "e1", 0, Bytes{});
  put("m4", "e1", 8193, blob(std::vector<float>(8193, 1.0f)));
  put("m5", "e2", 1, blob({7}));
  auto v = load_vectors(db, "e1", 100);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0], (StoredVector{"m1", "e1", 3, {1.5f, -2.0f, 0.25f}}));
  EXPECT_LE(load_vectors(db, "e1", 0)->size(), 1u);
  EXPECT_TRUE(load_vectors(db, "none", 10)->empty());
  EXPECT_EQ(*count_vectors_for_model(db, "none"), 0);
  // The count includes the malformed rows that load_vectors skips.
  EXPECT_EQ(*count_vectors_for_model(db, "e1"), 4);
  EXPECT_EQ(*count_messages(db), 5);
  auto by_model = vector_counts_by_model(db);
  ASSERT_TRUE(by_model);
  EXPECT_EQ(by_model->size(), 2u);
  // A text value in the vector column fails the whole load, where a wrong length only skips the
  // row.
  exec(db, "UPDATE ai_vectors SET vec='text' WHERE message_pk='m1'");
  EXPECT_FALSE(load_vectors(db, "e1", 100));
}

TEST_F(AssistantTables, SenderStats) {
  msg("m1", 1, "big@x", "b", "2024-03-01", 10);
  msg("m2", 2, "big@x", "a", "2024-01-01", 20);
  msg("m3", 3, "big@x", "c", "2024-02-01", 0);
  msg("m4", 4, "BIG@x", "z", "2024-02-01", 5);
  msg("m5", 5, "gone@x", "z", "2024-02-01", 500, "f1", std::nullopt, true);
  msg("m6", 6, "", "no sender", "2024", 1000);
  // Senders group by exact text, so "BIG@x" stays separate. Deleted messages and empty senders are
  // left out, and the group with more messages and bytes comes first.
  auto stats = sender_stats(db, "f1");
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_EQ(stats->size(), 2u);
  EXPECT_EQ((*stats)[0], (SenderStat{"big@x", 3, 30, 3, "2024-01-01", "c"}));
  EXPECT_EQ((*stats)[1].from_addr, "BIG@x");
}

TEST_F(AssistantTables, ContactStatsAndThreads) {
  msg("r1", 1, "Bob@X.com", "Plan", "2024-01-01");
  msg("r2", 2, "bob@x.com ", "plan ", "2024-01-05");
  msg("r3", 3, "carol@x.com", "Hi", "2024-01-02");
  msg("s1", 1, "me@example.com", "Plan", "2024-01-06", 0, "sent", "bob@x.com");
  msg("s2", 2, "ME@EXAMPLE.COM", "Two", "2024-01-07", 0, "sent", "dave@x.com, erin@x.com");
  msg("s3", 3, "me@example.com", "Self", "2024-01-08", 0, "sent", " me@example.com");
  msg("s4", 4, "me@example.com", "PLAN", "2024-01-04", 0, "sent", "Bob@x.com");
  auto all = contact_stats(db, "a1", 10);
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<std::string> addrs;
  for (const auto& c : *all) addrs.push_back(c.addr);
  EXPECT_EQ(addrs, (std::vector<std::string>{"bob@x.com", "carol@x.com", "dave@x.com, erin@x.com"}));
  EXPECT_EQ((*all)[0], (ContactStat{"bob@x.com", 2, 2, "2024-01-06", "Name of bob@x.com ", 0, 1}));
  auto top = contact_stats(db, "a1", 1);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].addr, "bob@x.com");

  // Threads by sender (trimmed, ASCII case folded) or by a whole address in the recipient text.
  auto threads = contact_threads(db, "bob@x.com", 10);
  ASSERT_TRUE(threads) << threads.error().to_string();
  ASSERT_EQ(threads->size(), 1u);
  // "Plan", "plan " and "PLAN" all become the key "plan".
  EXPECT_EQ((*threads)[0].subject_key, "plan");
  EXPECT_EQ((*threads)[0].n, 4u);  // r1, r2 as sender; s1, s4 as recipient
  EXPECT_EQ((*threads)[0].last_id, "s1");
  exec(db, "UPDATE messages SET deleted=1 WHERE id='s1'");
  auto after = contact_threads(db, "bob@x.com", 10);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].n, 3u);
  EXPECT_EQ((*after)[0].last_id, "r2");  // a deleted message is never the newest of its thread
  EXPECT_EQ((*after)[0].last_at, "2024-01-05");
  auto erin = contact_threads(db, "erin@x.com", 10);
  ASSERT_EQ(erin->size(), 1u);
  EXPECT_EQ((*erin)[0].subject_key, "two");
  EXPECT_TRUE(contact_threads(db, "d_ve@x.com", 10)->empty());  // "_" is no wildcard
  EXPECT_TRUE(contact_threads(db, "%@x.com", 10)->empty());
  EXPECT_TRUE(contact_threads(db, "rin@x.com", 10)->empty());   // a tail of erin@x.com
  EXPECT_TRUE(contact_threads(db, "dave@x.co", 10)->empty());   // a head of dave@x.com

  EXPECT_EQ(*contact_activity_dates(db, "dave@x.com"), (std::vector<std::string>{"2024-01-07"}));
  // The address is matched without regard to case, but the subject must already be in key form, so
  // "Hi" finds nothing.
  EXPECT_EQ(*thread_message_ids(db, "a1", "CAROL@X.COM", "hi", 10), (std::vector<std::string>{"r3"}));
  EXPECT_TRUE(thread_message_ids(db, "a1", "carol@x.com", "Hi", 10)->empty());
  // The sender is compared with the account's trimmed, case-folded address; an unknown message
  // gives false.
  EXPECT_TRUE(*message_is_from_self(db, "s2"));
  EXPECT_FALSE(*message_is_from_self(db, "r1"));
  EXPECT_FALSE(*message_is_from_self(db, "missing"));
}

TEST(HoldsAddress, MatchesWholeAddressesOnly) {
  struct Case {
    std::string_view list, addr;
    bool held;
  };
  // A match must not be bordered by further address characters and ignores case. '_' is literal,
  // and an empty address never matches.
  for (const Case& c : std::initializer_list<Case>{
           {"ann@x.com", "ann@x.com", true},
           {"joann@x.com", "ann@x.com", false},
           {"ann@x.com.cn", "ann@x.com", false},
           {"Jo <ANN@X.COM>, b@y.org", "ann@x.com", true},
           {"b@y.org;ann@x.com", "ann@x.com", true},
           {"\"ann@x.com\" <joann@x.com>", "ann@x.com", true},  // the quoted name holds it too
           {"joann@x.com, ann@x.com", "ann@x.com", true},       // a later whole occurrence counts
           {"a_b@x.com", "a_b@x.com", true},
           {"axb@x.com", "a_b@x.com", false},
           {"ann@x.com", "", false},
       }) {
    EXPECT_EQ(holds_address(c.list, c.addr), c.held) << c.list << " / " << c.addr;
  }
  // '_', '%' and '\' are each escaped with '\' and the result is wrapped in '%', so a LIKE
  // narrowing treats the input literally.
  EXPECT_EQ(like_contains_pattern("a_b%c\\d"), "%a\\_b\\%c\\\\d%");
}

// A message with two labels is one labelled message; deleted messages count on neither side.
TEST_F(AssistantTables, LabelCoverageAndUserLabel) {
  msg("m1", 1, "a@x", "s", "2024-01-01");
  msg("m2", 2, "a@x", "s", "2024-01-02");
  msg("m3", 3, "a@x", "s", "2024-01-03", 0, "f1", std::nullopt, /*deleted=*/true);
  ASSERT_TRUE(upsert_message_label(db, "m1", "promotion", "llm", 1));
  ASSERT_TRUE(upsert_message_label(db, "m1", "important", "rule", 2));
  ASSERT_TRUE(upsert_message_label(db, "m3", "important", "rule", 3));
  // Coverage reads as {labelled, total}. m1 counts once despite two labels, and deleted m3 is left
  // out of both sides.
  EXPECT_EQ(*label_coverage(db, "f1"), (LabelCoverage{1, 2}));
  ASSERT_TRUE(upsert_message_label(db, "m2", "social", "llm", 4));
  EXPECT_EQ(*label_coverage(db, "f1"), (LabelCoverage{2, 2}));
  EXPECT_EQ(*label_coverage(db, "nofolder"), (LabelCoverage{0, 0}));

  // Every label of m1 except "important" is removed.
  ASSERT_TRUE(delete_other_labels(db, "m1", "important"));
  EXPECT_EQ(*messages_by_label(db, "f1", "promotion", 10), std::vector<std::string>{});
  EXPECT_EQ(*messages_by_label(db, "f1", "important", 10), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(*messages_by_label(db, "f1", "social", 10), (std::vector<std::string>{"m2"}));
}

// The conversation reads behind commitment extraction and the search's deleted-message filter.
TEST_F(AssistantTables, ThreadCandidatesAndMessageSets) {
  add_account("a2", "other@example.com");
  add_folder("g1", "a2", "INBOX", SpecialUse::Inbox);
  msg("t1", 1, "Ann@X.com", "  Plan ", "2024-01-01");
  msg("t2", 2, "  me@example.com", "plan", "2024-01-03", 0, "sent", "Bob <b@y.com>, ann@x.com");
  msg("t3", 3, "a_n@x.com", "PLAN", "2024-01-02");                                  // "_" is no wildcard
  msg("t4", 4, "c@z.com", "plan", "2024-01-04", 0, "f1", "joann@x.com");            // narrowed in, checked later
  msg("t5", 5, "ann@x.com", "plan", "2024-01-05", 0, "f1", std::nullopt, true);     // deleted
  msg("t6", 6, "ann@x.com", "other", "2024-01-06");
  auto m = testing::make_message("t7", "a2", "g1", 1);
  m.from_addr = "ann@x.com";
  m.subject = "plan";
  add_message(m);

  auto ids = [](const std::vector<ThreadCandidate>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  auto found = thread_candidates(db, "a1", "plan", "ann@x.com");
  ASSERT_TRUE(found) << found.error().to_string();
  // Results are limited to account a1, matched on the trimmed, case-folded subject, and exclude
  // deleted messages. They come newest first: t4 (01-04), t2 (01-03), t1 (01-01).
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"t4", "t2", "t1"}));
  ASSERT_EQ(found->size(), 3u);
  // The sender and recipient text come back raw, untrimmed.
  EXPECT_EQ((*found)[1], (ThreadCandidate{"t2", "  me@example.com", "Bob <b@y.com>, ann@x.com"}));
  EXPECT_EQ(ids(*thread_candidates(db, "a1", "plan", "a_n@x.com")), (std::vector<std::string>{"t3"}));
  // A '%' address is escaped, so it matches nothing.
  EXPECT_EQ(ids(*thread_candidates(db, "a1", "plan", "%")), std::vector<std::string>{});

  EXPECT_TRUE(*sent_by_account_owner(db, "t2"));  // both sides trimmed and case folded
  EXPECT_FALSE(*sent_by_account_owner(db, "t1"));
  EXPECT_FALSE(*sent_by_account_owner(db, "unknown"));

  // Deleted and unknown ids are dropped, and ids from another account are kept. Order is not
  // fixed, so the result is sorted before comparison.
  auto live = live_message_ids(db, {"t1", "t5", "unknown", "t7"});
  ASSERT_TRUE(live);
  std::sort(live->begin(), live->end());
  EXPECT_EQ(*live, (std::vector<std::string>{"t1", "t7"}));
  EXPECT_EQ(*live_message_ids(db, {}), std::vector<std::string>{});

  // Unlike the other reads this returns a plain vector. Deleted messages are included and unknown
  // ids are left out.
  auto names = message_folder_names(db, {"t2", "t7", "unknown", "t5"});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"t2", "Sent"}, {"t5", "INBOX"}, {"t7", "INBOX"}}));
}

}  // namespace
}  // namespace vyr::store
