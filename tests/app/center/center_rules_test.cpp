// The mail-center client's local rules: allow-list, cache keys and times, PKCE, save names, the
// account list, the cache bookkeeping after actions, the offline search and local drafts.
#include "tests/app/center/center_fixture.hpp"

namespace vyr::center_test {
namespace {

// A lower-case hyphenated UUID used as the message id in paths.
constexpr const char* kMsg = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(CenterAllowList, MethodsPathsAndQueryKeys) {
  struct Case {
    std::string method, path;
    std::map<std::string, std::string> query;
    bool allowed;
  };
  const std::string m = std::string("/messages/") + kMsg;
  // Ids pass as UUIDs in upper case, without hyphens, in braces or with a urn:uuid: prefix;
  // attachment indexes take an optional plus sign up to 4294967295, the largest 32-bit unsigned
  // value; query keys are checked per route.
  const std::vector<Case> cases = {
      {"GET", "/messages", {{"folder", "inbox"}, {"page", "abc"}}, true},
      {"GET", "/outbound", {}, true},
      {"GET", "/unread-counts", {}, true},
      {"GET", m, {}, true},
      {"GET", "/messages/67E55044-10B1-426F-9247-BB680E5FE0C8", {}, true},
      {"GET", "/messages/67e5504410b1426f9247bb680e5fe0c8", {}, true},
      {"GET", "/messages/{67e55044-10b1-426f-9247-bb680e5fe0c8}", {}, true},
      {"GET", "/messages/urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", {}, true},
      {"GET", m + "/", {}, false},
      {"GET", "/messages/not-a-uuid", {}, false},
      {"GET", std::string("messages/") + kMsg, {}, false},
      {"GET", m + "/attachments/0", {}, true},
      {"GET", m + "/attachments/+7", {}, true},
      {"GET", m + "/attachments/4294967295", {}, true},
      {"GET", m + "/attachments/4294967296", {}, false},
      {"GET", m + "/attachments/-1", {}, false},
      {"GET", m + "/attachments/", {}, false},
      {"GET", m + "/attachments/+", {}, false},
      {"GET", "/message-actions", {}, false},
      {"POST", "/messages", {}, false},
      {"POST", "/outbound", {}, true},
      {"POST", "/message-actions", {}, true},
      {"POST", "/outbound-actions", {}, true},
      {"PATCH", m, {}, true},
      {"PATCH", "/outbound", {}, false},
      {"GET", "/messages", {{"mailbox", "x@y"}}, false},
      {"GET", "/messages", {{"limit", "5"}}, false},
      {"GET", "/outbound", {{"id", "1"}, {"attachment", "0"}, {"trash", "1"}, {"status", "s"}, {"thread", "t"},
                            {"is_read", "x"}, {"page_size", "1"}, {"q", "z"}}, true},
  };
  for (const auto& c : cases) {
    // The fields are method, path, query and body; no body is given here.
    Request r{c.method, c.path, c.query, std::nullopt};
    auto verdict = center::classify_center_request(r);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.method << " " << c.path;
    // Every refusal carries one code and one user-facing message, so the caller cannot tell which
    // rule failed.
    if (!verdict) {
      EXPECT_EQ(verdict.error().code, "INVALID_ARGUMENT");
      EXPECT_EQ(verdict.error().message, "邮件中心操作失败，请重试。");
    }
  }
}

TEST(CenterCacheKey, CanonicalTextAndDigest) {
  Request inbox = get("/messages", {{"page", "1"}, {"folder", "inbox"}, {"page_size", "100"}});
  // The canonical text is compact JSON of method, path, the query sorted by key regardless of
  // insertion order, and a null body when none is set.
  EXPECT_EQ(*center::canonical_request_text(inbox),
            R"({"method":"GET","path":"/messages","query":{"folder":"inbox","page":"1","page_size":"100"},"body":null})");
  // The key puts the account's cache prefix before a digest of the canonical text.
  EXPECT_EQ(*center::center_cache_key("acc", inbox), "mail-center:data:acc:cache:lH91GYUWVAQSA4-9od0Sot7p84Co2QXF6zSspJNLbks");
  // Body members sorted, non-ASCII kept, controls escaped in lower-case hex, doubles shortest.
  Request action = with_body("POST", "/message-actions", R"({"ids":["é",1.5,"\u0001"],"action":"trash"})");
  EXPECT_EQ(*center::center_cache_key("acc", action),
            "mail-center:data:acc:cache:8k8wUOLpQ7CqiXIt2It-jR7evVzQWxfkXpIx7b_bsgw");
  // No body and a null body are one key; "1" and "01" are two.
  Request null_body = inbox;
  null_body.body = json::Value(nullptr);
  // An absent body and an explicit null body canonicalize alike.
  EXPECT_EQ(*center::center_cache_key("acc", inbox), *center::center_cache_key("acc", null_body));
  Request other = inbox;
  other.query["page"] = "01";
  // Query values compare as text, so page 1 and page 01 do not collide.
  EXPECT_NE(*center::center_cache_key("acc", inbox), *center::center_cache_key("acc", other));
}

TEST(CenterCachedAt, FractionDigitsAndOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2025) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  // Whole seconds carry no fraction; otherwise 3, 6 or 9 digits, the fewest that hold it exactly:
  // 250 ms gives .250, 250001 µs gives .250001 and 1 ns gives .000000001.
  EXPECT_EQ(center::format_cached_at(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(center::format_cached_at(base + milliseconds(250)), "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(center::format_cached_at(base + microseconds(250001)), "2025-03-04T05:06:07.250001+00:00");
  EXPECT_EQ(center::format_cached_at(base + nanoseconds(1)), "2025-03-04T05:06:07.000000001+00:00");
}

TEST(CenterPkce, VerifierAndChallengeFormats) {
  // Seeded fake entropy makes the twenty draws repeatable.
  FakeEntropy entropy(3);
  for (int i = 0; i < 20; ++i) {
    auto p = center::make_pkce(entropy);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->verifier.size(), 64u);
    // The verifier is 64 lower-case hex characters, and positions 12 and 44 sit at the same offset
    // in each 32-character half.
    EXPECT_EQ(p->verifier[12], '4');
    EXPECT_EQ(p->verifier[44], '4');
    EXPECT_EQ(p->verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 43 characters is the unpadded base64url length of 32 bytes: 32 × 4 / 3 rounded up.
    EXPECT_EQ(p->challenge.size(), 43u);
  }
  // A fixed verifier must always map to the same fixed challenge.
  EXPECT_EQ(center::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CenterSaveName, Cleaning) {
  // Slashes, colons and backslashes are dropped, not replaced, while the inner dots stay.
  EXPECT_EQ(center::clean_save_name("a/b:c\\d.tar.gz"), "abcd.tar.gz");
  // A name left with only controls and whitespace, or an empty one, falls back to attachment.bin.
  EXPECT_EQ(center::clean_save_name("\x01\x02  \t"), "attachment.bin");
  EXPECT_EQ(center::clean_save_name(""), "attachment.bin");
  // Surrounding spaces are kept when visible characters remain.
  EXPECT_EQ(center::clean_save_name(" x "), " x ");
  // Direction override and isolate marks and U+0085 are removed, so a reversed-looking extension
  // cannot be displayed.
  EXPECT_EQ(center::clean_save_name("evil\u202Egpj.exe"), "evilgpj.exe");
  EXPECT_EQ(center::clean_save_name("\u2066a\u2069\u0085"), "a");
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "é";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "é";
  // 300 two-byte é after the slash are cut to 180 of them, 360 bytes, and no é is ever split.
  EXPECT_EQ(center::clean_save_name("/" + long_name), expected);
}

using CenterStore = CenterStoreTest;

TEST_F(CenterStore, AccountListReadsDefaultsAndRefusesBadRecords) {
  // An absent account list reads as empty, not as an error.
  auto empty = center::load_center_accounts(*state);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A record without the blocked and disabled members gets both set to false.
  put("mail-center:accounts",
      R"([{"id":"1","connectionId":"c","origin":"o","subject":"s","email":"e","displayName":"d"}])");
  auto one = center::load_center_accounts(*state);
  ASSERT_TRUE(one);
  EXPECT_FALSE((*one)[0].blocked);
  EXPECT_FALSE((*one)[0].disabled);
  // Dropping displayName makes the whole list unreadable, and the single-account lookup reports
  // the same STORAGE error.
  put("mail-center:accounts", R"([{"id":"1","connectionId":"c","origin":"o","subject":"s","email":"e"}])");
  EXPECT_EQ(center::load_center_accounts(*state).error().code, "STORAGE");
  EXPECT_EQ(center::get_center_account(*state, "1").error().code, "STORAGE");
  // A duplicate subject key is refused rather than letting one value win.
  put("mail-center:connection:c", R"({"id":"c","origin":"o","subject":"s","subject":"t"})");
  EXPECT_EQ(center::load_center_connection(*state, "mail-center:connection:c").error().code, "STORAGE");
  put("mail-center:connection:c", R"({"id":"c","origin":"o","subject":5})");
  EXPECT_EQ(center::load_center_connection(*state, "mail-center:connection:c").error().code, "STORAGE");
  // An absent connection key gives a successful empty result, unlike a malformed one.
  EXPECT_FALSE(*center::load_center_connection(*state, "mail-center:connection:none"));
}

TEST_F(CenterStore, TokenMissingIsAuthRequiredAndOtherOriginRefused) {
  center::Connection c{"c1", origin(), "s"};
  // Without a vault token the connection needs authorization.
  EXPECT_EQ(center::load_center_token(*state, c).error().code, "MAIL_AUTH_REQUIRED");
  add_connection("c1");
  EXPECT_EQ(*center::load_center_token(*state, c), kToken);
  // An origin that differs only by a trailing slash is refused, so the token is tied to the exact
  // origin text.
  center::Connection other{"c1", origin() + "/", "s"};
  EXPECT_EQ(center::load_center_token(*state, other).error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(center::validate_center_origin(origin() + "/").error().code, "INVALID_ARGUMENT");
  std::string upper = origin();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(center::validate_center_origin(upper));
}

TEST_F(CenterStore, BlockKeepsDraftsAndOtherConnections) {
  // a1 and a2 share connection c1, while a3 is on c2.
  save_accounts({account("a1", "c1", "a@x"), account("a2", "c1", "b@x"), account("a3", "c2", "c@x")});
  for (const char* id : {"a1", "a2", "a3"}) {
    // Each account gets one cache entry and one draft entry, so the block's effect on each kind
    // can be told apart.
    put(std::string("mail-center:data:") + id + ":cache:k", R"({"data":1,"offline":false,"cachedAt":""})");
    put(std::string("mail-center:data:") + id + ":drafts:00000000000000000001:x", "{}");
  }
  // Blocking through a1 blocks every account on c1 and clears their caches, but keeps their drafts
  // and leaves c2 alone.
  ASSERT_TRUE(center::block_center_connection(*state, runtime, account("a1", "c1", "a@x")));
  auto list = *center::load_center_accounts(*state);
  EXPECT_TRUE(list[0].blocked);
  EXPECT_TRUE(list[1].blocked);
  EXPECT_FALSE(list[2].blocked);
  EXPECT_FALSE(setting("mail-center:data:a1:cache:k"));
  EXPECT_FALSE(setting("mail-center:data:a2:cache:k"));
  EXPECT_TRUE(setting("mail-center:data:a3:cache:k"));
  EXPECT_TRUE(setting("mail-center:data:a1:drafts:00000000000000000001:x"));
  // A refusal of one mailbox blocks only that one.
  ASSERT_TRUE(center::block_center_connection(*state, runtime, account("a3", "c2", "c@x"), true));
  // Only index 2, a3, changes here.
  EXPECT_TRUE((*center::load_center_accounts(*state))[2].blocked);
}

TEST_F(CenterStore, PurgeRemovesOnlyTheAccountsRange) {
  // a10 shares the text prefix a1, so the purge must not catch it by that prefix alone.
  put("mail-center:data:a1:cache:k", "x");
  put("mail-center:data:a1:drafts", "[]");
  put("mail-center:data:a10:drafts", "[]");
  put("mail-center:data:a2:cache:k", "x");
  put("mail-center:accounts", "[]");
  ASSERT_TRUE(center::purge_center_account_cache(*state, "a1"));
  EXPECT_FALSE(setting("mail-center:data:a1:cache:k"));
  EXPECT_FALSE(setting("mail-center:data:a1:drafts"));
  EXPECT_TRUE(setting("mail-center:data:a10:drafts"));
  EXPECT_TRUE(setting("mail-center:data:a2:cache:k"));
  // The account list lies outside a1's data range and stays.
  EXPECT_TRUE(setting("mail-center:accounts"));
}

// Wraps items as a listing whose total is the item count, unless with_total is false; the offline
// search ignores such listings.
json::Value listing(const std::vector<json::Value>& items, bool with_total = true) {
  json::Value d = {{"items", items}};
  if (with_total) d["total"] = items.size();
  return d;
}
// One message summary; the mailbox defaults to a@x, the test account's address.
json::Value item(const std::string& id, const std::string& folder, bool read, const std::string& received,
                 const std::string& subject = "s", const std::string& mailbox = "a@x") {
  return {{"id", id}, {"mailbox", mailbox}, {"folder", folder}, {"is_read", read}, {"received_at", received},
          {"subject", subject}, {"sender", "someone"}};
}

class CenterCacheTest : public CenterStoreTest {
 protected:
  void SetUp() override {
    CenterStoreTest::SetUp();
    acc = account("a1", "c1", "a@x");
  }
  // Writes an entry under account a1's cache prefix with the given cachedAt text.
  void cache(const std::string& name, const json::Value& data, const std::string& at) {
    ASSERT_TRUE(center::write_center_cache_entry(*state, "mail-center:data:a1:cache:" + name,
                                                 center::Cached{data, false, at}));
  }
  json::Value entry(const std::string& name) {
    auto c = center::read_center_cache_entry(*state, "mail-center:data:a1:cache:" + name);
    // Both a read error and an absent entry map to null.
    if (!c || !*c) return nullptr;
    return json::Value{{"data", (*c)->data}, {"cachedAt", (*c)->cached_at}};
  }
  json::Value search(std::map<std::string, std::string> query) {
    auto r = center::search_center_cache(*state, acc, get("/messages", std::move(query)));
    // Errors become "error:<code>" and an empty result becomes "none", so each case compares as
    // one value.
    if (!r) return "error:" + r.error().code;
    if (!*r) return "none";
    // Writing and reparsing turns the ordered result into a json::Value for comparison.
    return json::Value::parse(json::write(center::cached_to_json(**r)));
  }
  static std::vector<std::string> ids(const json::Value& answer) {
    std::vector<std::string> out;
    for (const auto& i : answer["data"]["items"]) out.push_back(i["id"]);
    return out;
  }
  Account acc;
};

TEST_F(CenterCacheTest, PatchAndActionsEditEveryCachedCopy) {
  cache("p1", listing({item("m1", "inbox", false, "1"), item("m2", "inbox", false, "2")}), "t0");
  cache("p2", listing({item("m3", "archive", false, "3")}), "t0");
  cache("d1", json::Value{{"message", item("m1", "inbox", false, "1")}}, "t0");
  // A non-object entry and an unparsable one must be skipped without failing the update.
  cache("bad", json::Value::parse("1"), "t0");
  put("mail-center:data:a1:cache:broken", "not json");
  // The PATCH of m1 rewrites every cached copy of m1, both listing p1 and detail d1, and stamps
  // the changed entries with t1.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("PATCH", "/messages/m1", R"({"is_read":true,"folder":"archive"})"), "t1"));
  EXPECT_EQ(entry("p1")["data"]["items"][0]["folder"], "archive");
  EXPECT_EQ(entry("p1")["data"]["items"][0]["is_read"], true);
  EXPECT_EQ(entry("p1")["cachedAt"], "t1");
  EXPECT_EQ(entry("d1")["data"]["message"]["folder"], "archive");
  // p2 holds no m1, so it keeps t0.
  EXPECT_EQ(entry("p2")["cachedAt"], "t0");

  // trash moves m2 to the trash folder, and restore then puts it back in inbox.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/message-actions", R"({"action":"trash","ids":["m2"]})"), "t2"));
  EXPECT_EQ(entry("p1")["data"]["items"][1]["folder"], "trash");
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/message-actions", R"({"action":"restore","ids":["m2"]})"), "t3"));
  EXPECT_EQ(entry("p1")["data"]["items"][1]["folder"], "inbox");
  // mark_read with a folder and no ids marks that folder's cached messages: inbox m2 turns read,
  // while archive m3 stays unread.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/message-actions", R"({"action":"mark_read","folder":"inbox"})"), "t4"));
  EXPECT_EQ(entry("p1")["data"]["items"][1]["is_read"], true);
  EXPECT_EQ(entry("p2")["data"]["items"][0]["is_read"], false);
  // starred changes no cached field, so p2 keeps t0.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/message-actions", R"({"action":"starred","ids":["m3"]})"), "t5"));
  EXPECT_EQ(entry("p2")["cachedAt"], "t0");
}

TEST_F(CenterCacheTest, OutgoingActionsDropListingsWithMore) {
  // o1 has has_more false, o2 lacks the field and o3 has it true.
  cache("o1", json::Value{{"items", {{{"id", "x1"}}}}, {"has_more", false}}, "t0");
  cache("o2", json::Value{{"items", {{{"id", "x1"}}}}}, "t0");
  cache("o3", json::Value{{"items", {{{"id", "x2"}}}}, {"has_more", true}}, "t0");
  // Trashing x1 drops only o1, the listing that holds x1 and carries has_more; o2 holds x1 without
  // the field and stays.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/outbound-actions", R"({"action":"trash","ids":["x1"]})"), "t1"));
  EXPECT_TRUE(entry("o1").is_null());
  EXPECT_FALSE(entry("o2").is_null());
  EXPECT_FALSE(entry("o3").is_null());
  // A sent outbound for x2 drops o3, which holds x2.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/outbound", R"({"id":"x2","send":true})"), "t1"));
  EXPECT_TRUE(entry("o3").is_null());
}

TEST_F(CenterCacheTest, OfflineSearchMergesFiltersSortsAndPages) {
  // With nothing cached the search has no result at all, rather than an empty listing.
  EXPECT_EQ(search({}), "none");
  cache("inbox1", listing({item("m1", "inbox", false, "2025-01-01", "Hello World"), item("m2", "inbox", true, "2025-01-03"),
                           item("m9", "inbox", false, "2025-01-09", "s", "A@x")}),
        "2025-03-04T05:06:07+00:00");
  cache("inbox2", listing({item("m3", "inbox", false, "2025-01-02"), item("m4", "inbox", false, "2025-01-02"),
                           item("m5", "inbox", false, "")}),
        "2025-03-04T05:06:07+00:00");
  cache("trash1", listing({item("m6", "trash", false, "2025-01-05")}), "2025-03-04T04:00:00+00:00");
  // A later copy of m2 moved it to the trash; a listing without "total" is ignored.
  cache("later", listing({item("m2", "trash", true, "2025-01-03")}), "2025-03-04T06:00:00+00:00");
  cache("nototal", listing({item("m7", "inbox", false, "2025-01-07")}, false), "2025-03-05T00:00:00+00:00");
  // A detail entry supplies body text that the q search reaches.
  cache("detail", json::Value{{"message", {{"id", "m3"}, {"text_body", "The ΣΟΦΟΣ quote"}}}}, "x");
  put("mail-center:data:a1:cache:zz-broken", "not json");

  // m2 is trashed by the later copy, m9 on mailbox A@x is left out, and m7 is ignored, leaving m4,
  // m3, m1, m5: newest first, m4 before m3 on the tie, and the empty date last.
  auto inbox = search({{"folder", "inbox"}});
  EXPECT_EQ(ids(inbox), (std::vector<std::string>{"m4", "m3", "m1", "m5"}));
  EXPECT_EQ(inbox["data"]["total"], 4);
  EXPECT_EQ(inbox["data"]["page"], 1);
  EXPECT_EQ(inbox["data"]["page_size"], 100);
  EXPECT_EQ(inbox["offline"], true);
  // cachedAt is the latest among the listings used: the later copy, not the ignored nototal.
  EXPECT_EQ(inbox["cachedAt"], "2025-03-04T06:00:00+00:00");
  // m6 comes before m2 because its received_at is later.
  EXPECT_EQ(ids(search({{"folder", "trash"}})), (std::vector<std::string>{"m6", "m2"}));
  // q matches ignoring case, and for Greek too: σοφος finds ΣΟΦΟΣ in m3's detail body.
  EXPECT_EQ(ids(search({{"q", "HELLO"}})), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(ids(search({{"q", "σοφος"}})), (std::vector<std::string>{"m3"}));
  // Upper-case TRUE is not read as true: all four unread inbox messages come back.
  EXPECT_EQ(ids(search({{"is_read", "TRUE"}, {"folder", "inbox"}})).size(), 4u);
  EXPECT_EQ(ids(search({{"is_read", "true"}})), (std::vector<std::string>{"m2"}));

  // A change of the cache after a search is seen by the next one.
  ASSERT_TRUE(center::update_center_cache(*state, acc, with_body("POST", "/message-actions", R"({"action":"trash","ids":["m1"]})"), "t9"));
  // The trash of m1 is in the cache, and the next search reads it.
  auto trash = ids(search({{"folder", "trash"}}));
  EXPECT_NE(std::find(trash.begin(), trash.end(), "m1"), trash.end());

  // inbox1 is rewritten to put m1 back, leaving six matches for paging.
  cache("inbox1", listing({item("m1", "inbox", false, "2025-01-01", "Hello World"), item("m2", "inbox", true, "2025-01-03"),
                           item("m9", "inbox", false, "2025-01-09", "s", "A@x")}),
        "2025-03-04T05:06:07+00:00");

  struct Paging {
    std::string page, size;
    std::uint64_t served_page, served_size;
    std::size_t count;
  };
  // A page below 1, non-numeric or overflowing becomes 1 and +3 reads as 3; page 4 of size 2 is
  // past the six items; size 0 becomes 1, and over 100, negative or empty becomes 100.
  for (const auto& p : std::vector<Paging>{{"0", "2", 1, 2, 2}, {"abc", "2", 1, 2, 2}, {"+3", "2", 3, 2, 2},
                                           {"4", "2", 4, 2, 0}, {"1", "0", 1, 1, 1}, {"1", "500", 1, 100, 6},
                                           {"1", "-5", 1, 100, 6}, {"1", "", 1, 100, 6},
                                           {"99999999999999999999", "1", 1, 1, 1}}) {
    auto r = search({{"page", p.page}, {"page_size", p.size}});
    EXPECT_EQ(r["data"]["page"], p.served_page) << p.page << "/" << p.size;
    EXPECT_EQ(r["data"]["page_size"], p.served_size) << p.page << "/" << p.size;
    EXPECT_EQ(r["data"]["items"].size(), p.count) << p.page << "/" << p.size;
    // total counts all six matches, whatever page is served.
    EXPECT_EQ(r["data"]["total"], 6);
  }
}

class CenterDrafts : public CenterStoreTest {
 protected:
  void SetUp() override {
    CenterStoreTest::SetUp();
    save_accounts({account("a1", "c1", "a@x")});
  }
  // "null" passes a null pointer, so actions without an argument get none.
  center::Result<json::Ordered> run(const std::string& action, const std::string& value_json = "null") {
    json::Value v = json::Value::parse(value_json);
    return center::center_local_draft(*state, runtime, "a1", action, v.is_null() ? nullptr : &v);
  }
  static std::string draft(const std::string& id, const std::string& text, const std::string& mailbox = "a@x") {
    // The text is spliced in unescaped, so it must hold no quotes or backslashes.
    return R"({"id":")" + id + R"(","mailbox":")" + mailbox + R"(","text":")" + text + R"("})";
  }
};

TEST_F(CenterDrafts, PutReplacesAndMovesToEndRemoveAndRefusals) {
  EXPECT_EQ(run("list")->dump(), "[]");
  const std::string u1 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // u2 is u1 in upper case with braces; the list keeps it as a separate entry, and re-putting u1
  // moves that entry to the end.
  const std::string u2 = "{67E55044-10B1-426F-9247-BB680E5FE0C8}";
  ASSERT_TRUE(run("put", draft(u1, "one")));
  ASSERT_TRUE(run("put", draft(u2, "two")));
  ASSERT_TRUE(run("put", draft(u1, "three")));
  auto list = run("list");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], u2);
  EXPECT_EQ((*list)[1]["text"], "three");
  // A mailbox that differs in case from the account's address is refused.
  expect_error(run("put", draft(u1, "x", "A@x")), "INVALID_ARGUMENT");
  expect_error(run("put", draft("not-a-uuid", "x")), "INVALID_ARGUMENT");
  expect_error(run("remove"), "INVALID_ARGUMENT");
  // Removing an unknown id succeeds and changes nothing.
  ASSERT_TRUE(run("remove", R"({"id":"00000000-0000-4000-8000-000000000000"})"));
  EXPECT_EQ(run("list")->size(), 2u);
  ASSERT_TRUE(run("remove", R"({"id":")" + u1 + R"("})"));
  EXPECT_EQ(run("list")->size(), 1u);
  expect_error(center::center_local_draft(*state, runtime, "nobody", "list", nullptr), "MAIL_NOT_FOUND");
}

TEST_F(CenterDrafts, SizeLimitAndBlockedAccount) {
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string head = R"({"id":")" + u + R"(","mailbox":"a@x","text":")";
  // Pads the text so the whole JSON is exactly 36,000,000 bytes: the head, 36,000,000 − head − 2
  // filler bytes, then the closing quote and brace.
  std::string exact = head + std::string(36'000'000 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 36'000'000u);
  EXPECT_TRUE(run("put", exact));
  std::string over = head + std::string(36'000'001 - head.size() - 2, 'x') + "\"}";
  // One byte more is refused, so the limit includes 36,000,000.
  expect_error(run("put", over), "INVALID_ARGUMENT");
  auto a = account("a1", "c1", "a@x");
  a.disabled = true;
  save_accounts({a});
  // A disabled account still lists its drafts; only a blocked one is refused with
  // MAIL_AUTH_REQUIRED.
  EXPECT_TRUE(run("list"));
  a.blocked = true;
  save_accounts({a});
  expect_error(run("list"), "MAIL_AUTH_REQUIRED");
}

}  // namespace
}  // namespace vyr::center_test
