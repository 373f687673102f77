// The assistant's search commands through the real dispatcher over a real store file: full-text
// ranking, the attachment query language, the unified search box, semantic ranking with a hooks
// object that has an embedding model, the index status and job commands, and hostile input.
#include "app/ai/search_bodies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "app/state.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/vectors.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/support/scratch_store.hpp"
#include "tests/support/hooks_double.hpp"

namespace vyr {
namespace {

// A hooks object with an embedding model: the query's vector is fixed by the test; ranking and
// merging are the real ones.
class EmbeddingHooks : public vyr::testing::HooksDouble {
 public:
  // Set per test: clearing model makes the hooks report no embedding model, and clearing
  // query_vector makes embedding the query fail with a provider error.
  std::optional<std::string> model = "e1";
  std::optional<std::vector<float>> query_vector = std::vector<float>{1, 0};
  std::optional<std::string> embedding_model() override { return model; }
  Result<std::vector<float>> embed_query(const std::string&) override {
    if (!query_vector) return std::unexpected(AiError{"PROVIDER", "down"});
    return *query_vector;
  }
  // Ranking and merging forward to the real ai functions, so scores seen in the tests are the ones
  // used in production.
  Result<std::vector<ai::RankedHit>> semantic_search(const std::vector<float>& q, const std::vector<ai::VectorEntry>& e,
                                                     std::uint32_t limit) override {
    return ai::semantic_search(q, e, limit);
  }
  Result<std::vector<ai::RankedHit>> merge_ranked(const std::vector<ai::RankedHit>& a,
                                                  const std::vector<ai::RankedHit>& b, double k) override {
    return ai::merge_ranked(a, b, k);
  }
};

// Packs floats as little-endian bytes, four per value, low byte first; a vector of n floats gives
// 4n bytes.
store::Bytes blob(const std::vector<float>& v) {
  store::Bytes b(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return b;
}

// One seeded message: its folder, uid, subject, full-text body and preview, whether it is
// soft-deleted, and its attachment name and MIME pairs.
struct Msg {
  const char* id;
  const char* folder;
  std::uint32_t uid;
  const char* subject;
  const char* body;
  const char* preview;
  bool deleted = false;
  std::vector<std::pair<const char*, const char*>> files = {};
};

// m3 is marked deleted and would rank first for "budget"; m6 has an attachment but no budget.
const Msg kMessages[] = {
    {"m1", "inbox", 1, "quarterly budget", "numbers inside", "numbers", false, {{"report.pdf", "application/pdf"}}},
    {"m2", "arch", 2, "lunch", "the budget is small", "see you at lunch", false,
     {{"photo.JPG", "image/jpeg"}, {"plan.pdf", "application/pdf"}}},
    {"m3", "inbox", 3, "budget budget budget", "budget", "budget", true, {{"old.pdf", "application/pdf"}}},
    {"m4", "inbox", 4, "项目进度 report", "项目进度 汇报", "项目进度"},
    {"m5", "inbox", 5, "other", "meeting notes", "meeting with bob", false},
    {"m6", "nofolder", 6, "archive", "zip inside", "zip", false, {{"bundle.zip", "application/zip"}}},
};

// Builds account a1 with three folders, one of them with an empty name, then the six messages and
// their vectors. It then installs the embedding hooks and hands the state to the dispatcher, so
// every call runs against this store.
struct Rig : test::Harness {
  testing::ScratchStore scratch{"vyr-ai-search", "t"};
  std::shared_ptr<EmbeddingHooks> hooks = std::make_shared<EmbeddingHooks>();

  Rig() {
    auto [g, marked] = scratch.state->store.lock();
    store::Connection& db = *g;
    AccountConfig a;
    a.id = "a1";
    a.display_name = "Me";
    a.email = "me@example.com";
    a.imap_host = a.smtp_host = "localhost";
    EXPECT_TRUE(store::upsert_account(db, a));
    EXPECT_TRUE(store::upsert_folder(db, "inbox", "a1", "Inbox", "INBOX", std::nullopt, 1, true));
    EXPECT_TRUE(store::upsert_folder(db, "arch", "a1", "归档", "Archive", std::nullopt, 1, true));
    EXPECT_TRUE(store::upsert_folder(db, "nofolder", "a1", "", "Empty", std::nullopt, 1, true));
    for (const auto& m : kMessages) add(db, m);
    auto vec = [&](const char* id, const char* model, std::int64_t dim, const store::Bytes& b) {
      EXPECT_TRUE(store::execute(db, "INSERT INTO ai_vectors (message_pk, model, dim, vec) VALUES (?1,?2,?3,?4)",
                                 {id, model, dim, b}));
    };
    // The query vector is (1,0), so cosine gives m1 1.0, m5 0.8/sqrt(0.68) (about 0.97) and m2
    // 0.6. m3 is deleted, m4's 7-byte blob is not a multiple of four bytes, and m6 belongs to
    // another model, so none of those three rank.
    vec("m1", "e1", 2, blob({1, 0}));
    vec("m2", "e1", 2, blob({0.6f, 0.8f}));
    vec("m3", "e1", 2, blob({1, 0}));                          // deleted message
    vec("m4", "e1", 2, store::Bytes(7, 0));                           // misaligned blob
    vec("m5", "e1", 2, blob({0.8f, 0.2f}));
    vec("m6", "old", 3, blob({1, 0, 0}));                      // another model
    scratch.state->assistant = hooks;
    dispatcher.manage(scratch.state);
  }

  // Inserts the message, one attachment row per file with id "<message>-<n>", and its full-text
  // row; has_attachments is set when any file is given.
  static void add(store::Connection& db, const Msg& m) {
    store::NewMessage n;
    n.id = m.id;
    n.account_id = "a1";
    n.folder_id = m.folder;
    n.uid = m.uid;
    n.subject = m.subject;
    n.from_name = "Ann";
    n.from_addr = "ann@example.com";
    n.preview = m.preview;
    n.deleted = m.deleted;
    n.size = 10;
    n.has_attachments = !m.files.empty();
    EXPECT_TRUE(store::insert_message(db, n));
    int k = 0;
    for (const auto& [name, mime] : m.files)
      EXPECT_TRUE(store::insert_attachment(db, {std::string(m.id) + "-" + std::to_string(k++), m.id, name, mime, 5, {}, {}, false}));
    EXPECT_TRUE(store::index_message_fts(db, m.id, m.subject, n.from_addr, "me@example.com", m.body, m.preview));
  }

  // Calls a command, expects it to resolve, and parses its reply text.
  json::Value answer(std::string_view name, std::string payload = "{}") {
    auto out = call(name, std::move(payload));
    EXPECT_TRUE(out.resolved) << out.text;
    return json::Value::parse(out.text);
  }
  // Collects ids from a list of plain envelopes or of hits wrapping an envelope, reading key from
  // whichever object holds it.
  std::vector<std::string> ids(const json::Value& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.contains("envelope") ? e["envelope"][key] : e[key]);
    return out;
  }
  using V = std::vector<std::string>;
};

// 0 and 201 fall outside 1..200 and get INVALID_ARGUMENT with the fixed message; 200 itself is
// accepted.
TEST(AiSearch, LimitOutsideOneToTwoHundredIsRefusedWithItsText) {
  Rig r;
  for (const char* limit : {"0", "201"}) {
    auto out = r.call("ai_search", std::string(R"({"query":"budget","limit":)") + limit + "}");
    EXPECT_EQ(out.text, R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"limit 需在 1–200"}})") << limit;
  }
  EXPECT_EQ(r.answer("ai_search", R"({"query":"budget","limit":200})")["ok"], true);
}

// m1 has the word in its subject and m2 only in its body, so m1 ranks first. m3 would rank highest
// but is soft-deleted.
TEST(AiSearch, RanksSubjectAboveBodyAndLeavesOutDeletedMessages) {
  Rig r;
  auto out = r.answer("ai_search", R"({"query":"budget"})");
  ASSERT_EQ(out["ok"], true);
  EXPECT_EQ(r.ids(out["data"]), (Rig::V{"m1", "m2"}));
  // Every key of the envelope, in its order.
  auto ordered = json::Ordered::parse(r.call("ai_search", R"({"query":"quarterly"})").text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered["data"][0].items()) keys.push_back(k);
  // Envelope keys are emitted in this fixed order; parsing into json::Ordered keeps them in the
  // order sent.
  EXPECT_EQ(keys, (Rig::V{"id", "accountId", "folderId", "uid", "messageId", "subject", "fromName", "fromAddr", "to",
                          "date", "flags", "size", "hasAttachments", "preview", "oversized"}));
  EXPECT_EQ(ordered["data"][0]["oversized"], false);
  // CJK words are matched as phrases.
  EXPECT_EQ(r.ids(r.answer("ai_search", R"({"query":"项目"})")["data"]), (Rig::V{"m4"}));
}

// Without a limit, 50 of the 60 matches come back; an explicit 200 returns all 60.
TEST(AiSearch, DefaultLimitIsFifty) {
  Rig r;
  {
    auto [g, m] = r.scratch.state->store.lock();
    for (int i = 0; i < 60; ++i) {
      std::string id = "bulk" + std::to_string(i);
      Rig::add(*g, {id.c_str(), "inbox", static_cast<std::uint32_t>(100 + i), "bulkword", "x", "x"});
    }
  }
  EXPECT_EQ(r.answer("ai_search", R"({"query":"bulkword"})")["data"].size(), 50u);
  EXPECT_EQ(r.answer("ai_search", R"({"query":"bulkword","limit":200})")["data"].size(), 60u);
}

// With the store mutex marked, ai_search answers INTERNAL. The unified search and the status still
// answer, only without store data.
TEST(AiSearch, PoisonedStoreLockAnswersInternal) {
  Rig r;
  r.scratch.state->store.mark();
  EXPECT_EQ(r.call("ai_search", R"({"query":"budget"})").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"storage lock"}})");
  // A query without a searchable word never reaches the lock.
  EXPECT_EQ(r.call("ai_search", R"({"query":" - "})").text, R"({"ok":true,"data":[]})");
  // The unified search returns no hits and the semantic-off notice rather than an error.
  auto unified = r.answer("ai_search_unified", R"({"query":"budget has:pdf","semantic":true})");
  EXPECT_TRUE(unified["data"]["hits"].empty());
  EXPECT_EQ(unified["data"]["notice"], "semantic-off");
  // The status still names the hooks' model, with zero counts, since the store cannot be read.
  EXPECT_EQ(r.answer("ai_semantic_status")["data"],
            json::Value::parse(R"({"model":"e1","state":"noEndpoint","indexed":0,"total":0,"otherModels":[]})"));
}

// Quotes, full-text operators, column filters, SQL text, control bytes and a thousand-word query
// must each get an ok reply from all four commands.
TEST(AiSearch, HostileInputNeverReachesTheIndexAsSyntax) {
  Rig r;
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "w" + std::to_string(i) + " ";
  const std::string inputs[] = {
      "\"", "budget\"", "\"\"", "NEAR(budget lunch)", "budget OR lunch", "*", "budget*", "subject:budget",
      "^budget", "-budget", "(", ")", "{subject}: budget", "has:", "'; DROP TABLE messages; --", "a AND", "%_",
      "\\", "budget\x01", thousand, "budget " + thousand};
  for (const auto& in : inputs) {
    json::Value q = json::Value::object();
    q["query"] = in;
    for (const char* cmd : {"ai_search", "ai_attachment_search", "ai_search_unified", "ai_semantic_search"}) {
      auto out = r.call(cmd, q.dump());
      EXPECT_TRUE(out.text.starts_with(R"({"ok":true,"data":)")) << cmd << " " << in.substr(0, 40) << ": " << out.text;
    }
  }
  // Operators of the full-text syntax are plain words: "budget OR lunch" needs all three words.
  EXPECT_TRUE(r.answer("ai_search", R"({"query":"budget OR lunch"})")["data"].empty());
  // Brackets and the stray quote are dropped, leaving the words budget and lunch, which only m2
  // holds together.
  EXPECT_EQ(r.ids(r.answer("ai_search", R"({"query":"(budget) \"lunch"})")["data"]), (Rig::V{"m2"}));
  auto [g, m] = r.scratch.state->store.lock();
  // The SQL-looking input removed nothing: all six messages are still there.
  EXPECT_EQ(*store::count_messages(*g), 6);
}

// What a user types or pastes into any search: a number with its punctuation finds the message
// that holds it, and a control character in the text is dropped, not a failed search.
TEST(AiSearch, PunctuatedWordsAndControlCharactersInEverySearch) {
  Rig r;
  {
    auto [g, m] = r.scratch.state->store.lock();
    // inv holds the number as one punctuated token, while apart holds the same digits as separate
    // words. So only the unpunctuated query finds both.
    Rig::add(*g, {"inv", "inbox", 50, "Invoice INV-2024-0117", "due 2024/02/01", "ref a.b-7"});
    Rig::add(*g, {"apart", "inbox", 51, "INV 0117", "2024 INV", "x"});
  }
  r.hooks->model = std::nullopt;  // keyword hits alone
  // The embedded NUL is dropped rather than ending the query, so "budget\0" still finds the budget
  // messages, and "quar\0terly" joins into quarterly.
  struct Case {
    std::string query;
    Rig::V ids;
  } cases[] = {
      {"INV-2024-0117", {"inv"}},
      {"inv 2024 0117", {"inv", "apart"}},
      {"2024-02-01", {"inv"}},
      {"(A.B-7)", {"inv"}},
      {std::string("budget\0", 7), {"m1", "m2"}},
      {std::string("quar\0terly\x01 \x1b", 13), {"m1"}},
      {"\x7f" "INV-2024-0117\t\x02", {"inv"}},
  };
  // Each command orders its hits in its own way, so results are compared as sorted sets.
  auto sorted = [](Rig::V v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& c : cases) {
    json::Value q = json::Value::object();
    q["query"] = c.query;
    const Rig::V want = sorted(c.ids);
    auto search = r.answer("ai_search", q.dump());
    EXPECT_EQ(sorted(r.ids(search["data"])), want) << "ai_search " << q.dump();
    auto unified = r.answer("ai_search_unified", q.dump());
    EXPECT_EQ(sorted(r.ids(unified["data"]["hits"])), want) << "ai_search_unified " << q.dump();
    auto semantic = r.answer("ai_semantic_search", q.dump());
    EXPECT_EQ(sorted(r.ids(semantic["data"]["hits"], "messageId")), want) << "ai_semantic_search " << q.dump();
  }
}

// Envelopes come back in request order with repeats kept; the unknown id and the deleted m3 are
// dropped without an error.
TEST(AiSearchEnvelopes, KeepsTheOrderAndDuplicatesAndLeavesOutUnknownAndDeleted) {
  Rig r;
  EXPECT_EQ(r.ids(r.answer("ai_search_envelopes", R"({"ids":["m2","m1","m2","nope","m3"]})")["data"]),
            (Rig::V{"m2", "m1", "m2"}));
  EXPECT_EQ(r.call("ai_search_envelopes", R"({"ids":[]})").text, R"({"ok":true,"data":[]})");
}

// has: needs an attachment of that kind, to: matches subject or preview text, and file: matches
// attachment names regardless of case. A quoted operator is a free word. The ids come highest uid
// first.
TEST(AiAttachmentSearch, AppliesTheQueryLanguage) {
  Rig r;
  struct Case {
    const char* payload;
    Rig::V ids;
  } cases[] = {
      {R"({"query":"has:pdf has:image"})", {"m2"}},
      {R"({"query":"has:pdf"})", {"m2", "m1"}},                  // highest uid first, deleted m3 left out
      {R"({"query":"to:BOB"})", {"m5"}},                         // subject or preview, not recipients
      {R"({"query":"file:PLAN has:attachment"})", {"m2"}},
      {R"({"query":"has:zip from:ann"})", {"m6"}},
      {R"({"query":"\"has:pdf\""})", {}},                        // quoted: a free word
      {R"({"query":"has:pdf","limit":0})", {"m2"}},
      {R"({"query":"\"\"","limit":2})", {"m6", "m5"}},           // an empty word every message holds
  };
  for (const auto& c : cases) EXPECT_EQ(r.ids(r.answer("ai_attachment_search", c.payload)["data"]), c.ids) << c.payload;
  {
    auto [g, m] = r.scratch.state->store.lock();
    // 210 more messages let the 1000 limit show that it is capped at 200.
    for (int i = 0; i < 210; ++i) {
      std::string id = "z" + std::to_string(i);
      Rig::add(*g, {id.c_str(), "inbox", static_cast<std::uint32_t>(1000 + i), "zz", "zz", "zz"});
    }
  }
  EXPECT_EQ(r.answer("ai_attachment_search", R"({"query":"","limit":1000})")["data"].size(), 200u);
}

// A control character pasted into the query is dropped, and a white-space one ends a word as a
// blank does: the query answers what the clean query answers. A NUL must not cut the word short
// (a LIKE pattern ends at it, so "\0has:pdf" would match every message), and a query of control
// characters only is the empty query, which lists the newest messages.
TEST(AiAttachmentSearch, ControlCharactersAnswerAsTheCleanQuery) {
  Rig r;
  struct Case {
    std::string query;
    std::string clean;
    Rig::V ids;  // what the clean query answers
  } cases[] = {
      {std::string("\0has:pdf", 8), "has:pdf", {"m2", "m1"}},
      {std::string("file:pl\0an", 10), "file:plan", {"m2"}},
      {"file:pl\x01" "an", "file:plan", {"m2"}},
      {"\x1b" "from:ann has:zip\x7f", "from:ann has:zip", {"m6"}},
      {"has:pdf\thas:image", "has:pdf has:image", {"m2"}},
      {"has:pdf\rhas:image\r\n", "has:pdf has:image", {"m2"}},
      {"has:pdf\xc2\x85has:image", "has:pdf has:image", {"m2"}},    // U+0085, next line
      {"bud\xc2\x9bget", "budget", {"m1"}},                          // U+009B, a C1 control
      {"subject:\"quarterly\x02 budget\"", "subject:\"quarterly budget\"", {"m1"}},
      {std::string("\x01\x02\0", 3), "", {"m6", "m5", "m4", "m2", "m1"}},
      {"\x01 \x1f", "", {"m6", "m5", "m4", "m2", "m1"}},
  };
  // The clean query is first checked against the expected ids; the dirty one must then give
  // exactly the same reply.
  for (const auto& c : cases) {
    json::Value q = json::Value::object(), clean = json::Value::object();
    q["query"] = c.query;
    clean["query"] = c.clean;
    auto want = r.answer("ai_attachment_search", clean.dump());
    EXPECT_EQ(r.ids(want["data"]), c.ids) << clean.dump();
    EXPECT_EQ(r.answer("ai_attachment_search", q.dump()), want) << q.dump();
  }
  // The search box's attachment words get the same treatment.
  json::Value q = json::Value::object();
  // The NUL before has:pdf and the \x01 before file:plan are dropped, so only m2, whose pdf is
  // named plan, matches.
  q["query"] = std::string("\0has:pdf \x01" "file:plan", 19);
  EXPECT_EQ(r.ids(r.answer("ai_search_unified", q.dump())["data"]["hits"]), (Rig::V{"m2"}));
}

// quarterly finds m1 by keyword and has:image finds m2 by attachment. The echoed query is trimmed.
// Keyword hits carry a negative score, attachment-only hits score 0, and hits are ranked from 1
// with their folder's display name.
TEST(AiSearchUnified, MergesKeywordAndAttachmentHitsWithFolderNames) {
  Rig r;
  auto d = r.answer("ai_search_unified", R"({"query":"  quarterly has:image ","semantic":false,"limit":60})")["data"];
  EXPECT_EQ(d["query"], "quarterly has:image");
  EXPECT_EQ(d["requestedSemantic"], false);
  EXPECT_EQ(d["semanticUsed"], false);
  EXPECT_EQ(d["notice"], "");
  ASSERT_EQ(d["hits"].size(), 2u);
  EXPECT_EQ(d["hits"][0]["envelope"]["id"], "m1");
  EXPECT_EQ(d["hits"][0]["folderName"], "Inbox");
  EXPECT_EQ(d["hits"][0]["sources"], json::Value::parse(R"(["keyword"])"));
  EXPECT_LT(d["hits"][0]["score"].get<double>(), 0.0);
  EXPECT_EQ(d["hits"][0]["rank"], 1);
  EXPECT_EQ(d["hits"][1]["envelope"]["id"], "m2");
  EXPECT_EQ(d["hits"][1]["folderName"], "归档");
  EXPECT_EQ(d["hits"][1]["sources"], json::Value::parse(R"(["attachment"])"));
  EXPECT_EQ(d["hits"][1]["score"], 0.0);
  EXPECT_EQ(d["hits"][1]["rank"], 2);

  // Found by both parts: once, keyword first, with its keyword score.
  d = r.answer("ai_search_unified", R"({"query":"budget has:pdf"})")["data"];
  // m1 and m2 both match budget and both have a pdf, so each appears once with both sources and
  // keeps its keyword score.
  ASSERT_EQ(r.ids(d["hits"]), (Rig::V{"m1", "m2"}));
  for (const auto& h : d["hits"]) {
    EXPECT_EQ(h["sources"], json::Value::parse(R"(["keyword","attachment"])"));
    EXPECT_LT(h["score"].get<double>(), 0.0);
  }
  // Keys in their order.
  auto o = json::Ordered::parse(r.call("ai_search_unified", R"({"query":"archive"})").text)["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Rig::V{"query", "requestedSemantic", "hits", "semanticUsed", "notice"}));
  keys.clear();
  for (auto& [k, v] : o["hits"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Rig::V{"envelope", "folderName", "sources", "score", "rank"}));
  // archive is m6, whose folder has an empty name.
  EXPECT_EQ(o["hits"][0]["folderName"], "");
}

// The limit is clamped to 1..200 and applies to the keyword part and the attachment part
// separately. The default per part is 60, as the third call shows.
TEST(AiSearchUnified, LimitIsBoundedAndAppliesToEachSource) {
  Rig r;
  {
    auto [g, m] = r.scratch.state->store.lock();
    for (int i = 0; i < 210; ++i) {
      std::string id = "b" + std::to_string(i);
      Rig::add(*g, {id.c_str(), "inbox", static_cast<std::uint32_t>(100 + i), "bulkword", "x", "x", false,
                    {{"f.pdf", "application/pdf"}}});
    }
  }
  EXPECT_EQ(r.answer("ai_search_unified", R"({"query":"bulkword","limit":0})")["data"]["hits"].size(), 1u);
  EXPECT_EQ(r.answer("ai_search_unified", R"({"query":"bulkword","limit":500})")["data"]["hits"].size(), 200u);
  EXPECT_EQ(r.answer("ai_search_unified", R"({"query":"bulkword"})")["data"]["hits"].size(), 60u);
  // No overall cut: 5 keyword hits and 5 other attachment hits.
  EXPECT_EQ(r.answer("ai_search_unified", R"({"query":"lunch has:pdf","limit":5})")["data"]["hits"].size(), 6u);
}

// Each case resets the hooks, then breaks one condition. Semantic search is not used, the matching
// notice is set, and the keyword hits still come back.
TEST(AiSearchUnified, NoticesWhenSemanticSearchIsAskedAndCannotRun) {
  Rig r;
  struct Case {
    std::function<void(EmbeddingHooks&)> setup;
    const char* query;
    const char* notice;
  } cases[] = {
      {[](EmbeddingHooks& h) { h.model.reset(); }, "budget", "semantic-off"},
      {[](EmbeddingHooks&) {}, "   ", "empty-query"},
      {[](EmbeddingHooks& h) { h.model = "e2"; }, "budget", "index-rebuild-needed"},
      {[](EmbeddingHooks& h) { h.query_vector.reset(); }, "budget", "semantic-query-failed"},
  };
  for (const auto& c : cases) {
    *r.hooks = EmbeddingHooks{};
    c.setup(*r.hooks);
    json::Value q = json::Value::object();
    q["query"] = c.query;
    q["semantic"] = true;
    auto d = r.answer("ai_search_unified", q.dump())["data"];
    EXPECT_EQ(d["notice"], c.notice) << c.query;
    EXPECT_EQ(d["semanticUsed"], false) << c.notice;
    EXPECT_EQ(d["requestedSemantic"], true);
    if (std::string(c.query) == "budget") {
      EXPECT_EQ(r.ids(d["hits"]), (Rig::V{"m1", "m2"})) << c.notice;
    }
  }
  // Not asked: no notice whatever the index state.
  *r.hooks = EmbeddingHooks{};
  r.hooks->model.reset();
  EXPECT_EQ(r.answer("ai_search_unified", R"({"query":"budget","semantic":false})")["data"]["notice"], "");
}

// A MailAiHooks without an embedding model: searches fall back to keywords, and the status counts
// all six messages with every stored model listed as another model. Semantic search returns hits
// whose source is keyword.
TEST(AiSearchUnified, AssistantWithoutEmbeddingModelAnswersSemanticOff) {
  Rig r;
  ai::HooksInputs in;
  in.account_origin = "https://account.example.test";
  r.scratch.state->assistant = std::make_shared<ai::MailAiHooks>(std::move(in));
  auto d = r.answer("ai_search_unified", R"({"query":"budget","semantic":true})")["data"];
  EXPECT_EQ(d["notice"], "semantic-off");
  EXPECT_EQ(r.ids(d["hits"]), (Rig::V{"m1", "m2"}));
  EXPECT_EQ(r.answer("ai_semantic_status")["data"],
            json::Value::parse(R"({"model":null,"state":"noEndpoint","indexed":0,"total":6,"otherModels":["e1","old"]})"));
  auto s = r.answer("ai_semantic_search", R"({"query":"budget"})")["data"];
  EXPECT_EQ(s["notice"], "semantic-off");
  EXPECT_EQ(s["hits"][1], json::Value::parse(R"({"messageId":"m2","rank":2,"source":"keyword","score":)" +
                                             s["hits"][1]["score"].dump() + "}"));
}

TEST(AiSemanticSearch, MergesKeywordAndSemanticRanksWithTheirSources) {
  Rig r;
  auto d = r.answer("ai_semantic_search", R"({"query":"budget"})")["data"];
  EXPECT_EQ(d["semanticUsed"], true);
  EXPECT_EQ(d["notice"], "");
  // Keyword m1, m2; semantic m1 (1.0), m5 (0.97), m2 (0.6): the deleted m3 and the misaligned m4
  // are left out.
  ASSERT_EQ(d["hits"].size(), 3u);
  // Reciprocal-rank fusion with k = 60: a hit at rank r in a list adds 1/(60 + r). m1, first in
  // both lists, gets 2/61. m2, second by keyword and third by meaning, gets 1/62 + 1/63. m5,
  // second by meaning only, gets 1/62.
  struct Want {
    const char* id;
    double score;
    const char* source;
  } want[] = {{"m1", 1.0 / 61 + 1.0 / 61, "both"}, {"m2", 1.0 / 62 + 1.0 / 63, "both"}, {"m5", 1.0 / 62, "semantic"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d["hits"][i]["messageId"], want[i].id);
    EXPECT_DOUBLE_EQ(d["hits"][i]["score"].get<double>(), want[i].score);
    EXPECT_EQ(d["hits"][i]["rank"], i + 1);
    EXPECT_EQ(d["hits"][i]["source"], want[i].source);
  }
  // The search box merges semantic hits after the keyword ones, with the cosine score.
  auto u = r.answer("ai_search_unified", R"({"query":"budget","semantic":true})")["data"];
  EXPECT_EQ(u["semanticUsed"], true);
  EXPECT_EQ(r.ids(u["hits"]), (Rig::V{"m1", "m2", "m5"}));
  EXPECT_EQ(u["hits"][0]["sources"], json::Value::parse(R"(["keyword","semantic"])"));
  EXPECT_EQ(u["hits"][2]["sources"], json::Value::parse(R"(["semantic"])"));
  // The cosine of (1,0) with (0.8,0.2) is 0.8/sqrt(0.68), about 0.970.
  EXPECT_NEAR(u["hits"][2]["score"].get<double>(), 0.8 / std::sqrt(0.68), 1e-6);
  // limit bounds: 0 is 1 and 500 is 50.
  EXPECT_EQ(r.answer("ai_semantic_search", R"({"query":"budget","limit":0})")["data"]["hits"].size(), 1u);
}

// Five of the six messages have an e1 row, the deleted m3 and the misaligned m4 included, so the
// state is partial. The old model is named in otherModels. Switching the model to e2 makes the
// state staleModel, and an empty vector table makes it empty, which the unified search reports as
// index-not-ready.
TEST(AiSemanticStatus, CountsVectorsOfTheModelAndNamesTheOthers) {
  Rig r;
  EXPECT_EQ(r.answer("ai_semantic_status")["data"],
            json::Value::parse(R"({"model":"e1","state":"partial","indexed":5,"total":6,"otherModels":["old"]})"));
  r.hooks->model = "e2";
  EXPECT_EQ(r.answer("ai_semantic_status")["data"]["state"], "staleModel");
  {
    auto [g, m] = r.scratch.state->store.lock();
    ASSERT_TRUE(store::execute_batch(*g, "DELETE FROM ai_vectors"));
  }
  EXPECT_EQ(r.answer("ai_semantic_status")["data"]["state"], "empty");
  auto d = r.answer("ai_search_unified", R"({"query":"budget","semantic":true})")["data"];
  EXPECT_EQ(d["notice"], "index-not-ready");
}

// Rebuild answers AI_NOT_AVAILABLE on each call, and cancel and progress report an all-zero job
// that is not running.
TEST(AiRebuild, IndexAlwaysRefusedAndProgressStaysAtZero) {
  Rig r;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(r.call("ai_rebuild_index").text,
              R"({"ok":false,"error":{"code":"AI_NOT_AVAILABLE","message":"语义索引重建已随 AI 内核统一（方案 C）关闭"}})");
  const std::string zero =
      R"({"ok":true,"data":{"jobId":0,"done":0,"total":0,"running":false,"cancelled":false,"lastError":""}})";
  EXPECT_EQ(r.call("ai_rebuild_cancel").text, zero);
  EXPECT_EQ(r.call("ai_rebuild_progress").text, zero);
}

}  // namespace
}  // namespace vyr
