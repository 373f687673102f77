// Local drafts through the dispatcher on a real store file: saving, listing, deleting, and the
// bookkeeping of the outgoing attachments the drafts list.
#include <gtest/gtest.h>

#include <regex>

#include "app/compose/drafts.hpp"
#include "tests/app/compose/fixture.hpp"

namespace vyr::compose {
namespace {

using testing::ComposeFixture;
using testing::failure;

// Fixture for the draft commands. Every helper goes through ComposeFixture::call, so each result
// is the dispatcher's JSON answer: {"ok":…, "data" or "error":…}, or {"rejected": text} when
// argument parsing refuses the call.
class Drafts : public ComposeFixture {
 protected:
  // Builds a draft holding every field the save command reads. updatedAt carries client text that
  // the store replaces with its own stamp, and the account defaults to "a1", one of the two
  // accounts the fixture creates.
  json::Value draft(const std::string& id, const std::string& account = "a1") {
    return json::Value{{"id", id},           {"accountId", account}, {"to", "x@y.org"}, {"cc", ""},
                       {"bcc", ""},          {"subject", "Hello"},   {"body", "text"},  {"html", false},
                       {"inReplyTo", ""},    {"updatedAt", "client time"}};
  }
  // Replaces any attachment list with one entry per id. Each entry gets a filename, mime and size
  // that differ from the stored rows, so tests can see the store put the real row's description in
  // their place.
  json::Value with_attachments(json::Value d, const std::vector<std::string>& ids) {
    d["attachments"] = json::Value::array();
    for (const auto& id : ids)
      d["attachments"].push_back({{"id", id}, {"filename", "client.name"}, {"mime", "client/type"}, {"size", 1}});
    return d;
  }
  json::Value save(const json::Value& d) { return call("draft_save", {{"draft", d}}); }
  json::Value list(const std::string& account = "a1") { return call("draft_list", {{"accountId", account}}); }
  json::Value remove(const std::string& id) { return call("draft_delete", {{"id", id}}); }
  // Counts attachment rows across all accounts; tests use it to see rows removed once no draft
  // lists them.
  std::int64_t attachment_rows() { return scalar("SELECT count(*) FROM outgoing_attachments"); }
  // True only when exactly one row has that id. The id is spliced into the SQL text, so callers
  // pass plain ids without quotes.
  bool attachment_exists(const std::string& id) {
    return scalar("SELECT count(*) FROM outgoing_attachments WHERE id='" + id + "'") == 1;
  }
};

TEST_F(Drafts, SaveListAndDeleteRoundTrip) {
  // A 3-byte row whose real name and type differ from the ones with_attachments sends.
  put_attachment("att1", "a1", 3, "report.pdf", "application/pdf");
  json::Value d = with_attachments(draft("d1"), {"att1"});
  // draft() has no originMessageId, so this first save is where one is given.
  d["originMessageId"] = "m-1";
  auto saved = save(d);
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  // The stored description replaces the client's; updatedAt is the store's.
  EXPECT_EQ(saved["data"]["attachments"],
            json::Value::parse(R"([{"id":"att1","filename":"report.pdf","mime":"application/pdf","size":3}])"));
  // The store's stamp is UTC to the second and replaces the "client time" text the draft carried.
  std::string stamp = saved["data"]["updatedAt"].get<std::string>();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  // The column holds the compact store description compared as exact text, so key order and
  // spacing both matter here.
  EXPECT_EQ(scalar("SELECT count(*) FROM local_drafts WHERE attachments_json="
                   "'[{\"id\":\"att1\",\"filename\":\"report.pdf\",\"mime\":\"application/pdf\",\"size\":3}]'"),
            1);

  auto listed = list();
  ASSERT_EQ(listed["ok"], true);
  ASSERT_EQ(listed["data"].size(), 1u);
  // Listing returns exactly what the save echoed.
  EXPECT_EQ(listed["data"][0], saved["data"]);
  // Keys in their fixed order.
  auto out = h.call("draft_list", R"({"accountId":"a1"})");
  EXPECT_TRUE(out.text.starts_with(R"({"ok":true,"data":[{"id":"d1","accountId":"a1","to":"x@y.org","cc":"","bcc":"",)"
                                   R"("subject":"Hello","body":"text","html":false,"attachments":[{"id":"att1",)"))
      << out.text;
  // Both another account's list and an unknown account's list are empty arrays, not errors.
  EXPECT_EQ(list("a2")["data"], json::Value::array());
  EXPECT_EQ(list("no-such-account")["data"], json::Value::array());

  // The first delete answers true and the repeat answers false: deleting an id that is not there
  // is not an error.
  EXPECT_EQ(remove("d1"), (json::Value{{"ok", true}, {"data", true}}));
  EXPECT_EQ(remove("d1"), (json::Value{{"ok", true}, {"data", false}}));
  // Deleting the only draft that listed att1 also removed its attachment row.
  EXPECT_EQ(attachment_rows(), 0);  // no draft lists it any more
}

TEST_F(Drafts, GeneratedIdsAreDistinct) {
  // An empty id makes the store generate one.
  auto a = save(draft(""));
  auto b = save(draft(""));
  ASSERT_EQ(a["ok"], true);
  std::smatch ma, mb;
  std::string ia = a["data"]["id"], ib = b["data"]["id"];
  // Generated ids have the shape draft-<13 digits>-<digits>; the second group is what the
  // comparison below relies on.
  ASSERT_TRUE(std::regex_match(ia, ma, std::regex(R"(draft-(\d{13})-(\d+))"))) << ia;
  ASSERT_TRUE(std::regex_match(ib, mb, std::regex(R"(draft-(\d{13})-(\d+))"))) << ib;
  // The trailing number grows from one save to the next, which keeps the two ids distinct.
  EXPECT_LT(std::stoull(ma[2]), std::stoull(mb[2]));
  // Both drafts are stored, so the second save did not overwrite the first.
  EXPECT_EQ(list()["data"].size(), 2u);
}

TEST_F(Drafts, RefusalsStoreNothing) {
  // Rows the cases refer to. "mine" belongs to a1 and "theirs" to a2. big1 is 25 MiB (26214400 =
  // 25 × 1048576) and big2 is one byte more, so together they are one byte over 50 MiB.
  put_attachment("mine", "a1", 10);
  put_attachment("theirs", "a2", 10);
  put_attachment("big1", "a1", 26214400);
  put_attachment("big2", "a1", 26214401);
  // The message most refusals share; only the account and body checks answer with their own text.
  const std::string generic = "操作失败：请稍后重试。";
  struct Case {
    const char* name;
    json::Value draft;
    json::Value want;
  };
  json::Value empty_account = draft("d");
  empty_account["accountId"] = "";
  json::Value long_body = draft("d");
  // 8388609 is one byte over 8 MiB (8 × 1048576 = 8388608).
  long_body["body"] = std::string(8388609, 'x');
  std::vector<std::string> two_hundred_one;
  // 201 ids, one over the count limit. None of them exists, yet the case expects INVALID_ARGUMENT,
  // so the count is checked before the ids are looked up.
  for (int i = 0; i < 201; ++i) two_hundred_one.push_back("id" + std::to_string(i));
  // "duplicate" fails although "mine" exists. "unknown account with an attachment" answers
  // NOT_FOUND although "mine" exists under a1, so the account is checked against the draft's own
  // account.
  const std::vector<Case> cases = {
      {"empty account", empty_account, failure("INVALID_ARGUMENT", "account_id 不能为空")},
      {"body over 8 MiB", long_body, failure("INVALID_ARGUMENT", "Draft body exceeds 8 MiB")},
      {"201 attachments", with_attachments(draft("d"), two_hundred_one), failure("INVALID_ARGUMENT", generic)},
      {"duplicate", with_attachments(draft("d"), {"mine", "mine"}), failure("INVALID_ARGUMENT", generic)},
      {"another account's", with_attachments(draft("d"), {"theirs"}), failure("NOT_FOUND", generic)},
      {"unknown", with_attachments(draft("d"), {"nope"}), failure("NOT_FOUND", generic)},
      {"unknown account", draft("d", "no-such-account"), failure("NOT_FOUND", generic)},
      {"unknown account with an attachment", with_attachments(draft("d", "no-such-account"), {"mine"}),
       failure("NOT_FOUND", generic)},
      {"over 50 MiB", with_attachments(draft("d"), {"big1", "big2"}), failure("INVALID_ARGUMENT", generic)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.draft), c.want);
    // Checked after every case, so a refusal that left a draft row behind shows up at that case's
    // trace.
    EXPECT_EQ(scalar("SELECT count(*) FROM local_drafts"), 0);
  }
  // The four rows put at the start are all still there: no refusal deleted an attachment.
  EXPECT_EQ(attachment_rows(), 4);
}

// Exactly 200 attachments together with a body of exactly 8 MiB pass, and two 25 MiB files that
// total exactly 50 MiB also pass: each limit allows its own value.
TEST_F(Drafts, LimitsAreInclusive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back("id" + std::to_string(i));
    put_attachment(ids.back(), "a1", 1);
  }
  json::Value d = with_attachments(draft("d1"), ids);
  d["body"] = std::string(8388608, 'x');
  EXPECT_EQ(save(d)["ok"], true);
  put_attachment("half1", "a1", 26214400);
  put_attachment("half2", "a1", 26214400);
  EXPECT_EQ(save(with_attachments(draft("d2"), {"half1", "half2"}))["ok"], true);
}

TEST_F(Drafts, DroppedAttachmentsAreDeletedUnlessAnotherDraftListsThem) {
  put_attachment("keep", "a1", 1);
  put_attachment("shared", "a1", 1);
  put_attachment("solo", "a1", 1);
  // d1 lists all three and d2 lists "shared". Re-saving d1 with only "keep" drops "solo" and
  // "shared" from d1.
  ASSERT_EQ(save(with_attachments(draft("d1"), {"keep", "shared", "solo"}))["ok"], true);
  ASSERT_EQ(save(with_attachments(draft("d2"), {"shared"}))["ok"], true);
  ASSERT_EQ(save(with_attachments(draft("d1"), {"keep"}))["ok"], true);
  // "keep" is still listed. "shared" survives because d2 lists it. "solo" was listed by no draft
  // any more and was deleted.
  EXPECT_TRUE(attachment_exists("keep"));
  EXPECT_TRUE(attachment_exists("shared"));
  EXPECT_FALSE(attachment_exists("solo"));
  // Deleting d1 keeps what d2 lists; deleting d2 then frees it.
  ASSERT_EQ(save(with_attachments(draft("d1"), {"keep", "shared"}))["ok"], true);
  EXPECT_EQ(remove("d1")["data"], true);
  EXPECT_TRUE(attachment_exists("shared"));
  // "keep" was listed only by d1, so deleting d1 removed it.
  EXPECT_FALSE(attachment_exists("keep"));
  EXPECT_EQ(remove("d2")["data"], true);
  // Once d2 is deleted no draft lists "shared", and no attachment row is left.
  EXPECT_EQ(attachment_rows(), 0);
}

TEST_F(Drafts, MovingADraftDropsTheOldAccountsAttachment) {
  put_attachment("old", "a1", 1);
  ASSERT_EQ(save(with_attachments(draft("d1"), {"old"}))["ok"], true);
  // Re-saving the same id under a2 with no attachments moves the draft. "old", listed only by d1,
  // is deleted.
  auto moved = save(draft("d1", "a2"));
  ASSERT_EQ(moved["ok"], true);
  EXPECT_FALSE(attachment_exists("old"));
  EXPECT_EQ(list("a1")["data"].size(), 0u);
  EXPECT_EQ(list("a2")["data"].size(), 1u);
}

TEST_F(Drafts, FirstOriginIsKeptAndEchoed) {
  json::Value d = draft("d1");
  // A null origin counts as none, so the later "first" is the first real origin and is the one
  // stored.
  d["originMessageId"] = nullptr;
  ASSERT_EQ(save(d)["ok"], true);
  d["originMessageId"] = "first";
  ASSERT_EQ(save(d)["ok"], true);
  d["originMessageId"] = "second";
  // The save answer echoes the origin sent with this call, while the stored origin stays "first",
  // as the list shows.
  EXPECT_EQ(save(d)["data"]["originMessageId"], "second");
  EXPECT_EQ(list()["data"][0]["originMessageId"], "first");
}

TEST_F(Drafts, HtmlBodiesAreSanitisedPlainBodiesKept) {
  json::Value html = draft("h");
  html["html"] = true;
  // A body with a remote image and a script; the saved body must lose the live source and the
  // script but keep the text.
  html["body"] = R"(<p>Hi</p><img src="http://tracker.example/pixel.gif"><script>alert(1)</script>)";
  auto saved = save(html);
  ASSERT_EQ(saved["ok"], true);
  std::string body = saved["data"]["body"];
  // The image keeps no live source: its address is only kept aside for an explicit "show images".
  EXPECT_EQ(body.find(" src="), std::string::npos) << body;
  // The blocked marker shows the image element is still there, with its address set aside.
  EXPECT_NE(body.find("data-remote-blocked"), std::string::npos) << body;
  EXPECT_EQ(body.find("<script"), std::string::npos) << body;
  EXPECT_NE(body.find("Hi"), std::string::npos);
  // A body written into the store by an older version is sanitised again when listed.
  exec("UPDATE local_drafts SET body='<img src=\"https://t.example/x.png\">' WHERE id='h'");
  // A plain-text body with the same markup is kept as written, because html is false.
  json::Value plain = draft("p");
  plain["body"] = "<img src=\"http://x.example/y.png\"> as text";
  ASSERT_EQ(save(plain)["ok"], true);
  json::Value listed = list();
  for (const auto& d : listed["data"]) {
    // Only the html draft must have lost its source again; the plain draft's body must equal
    // exactly what was sent.
    if (d["id"] == "h") {
      EXPECT_EQ(d["body"].get<std::string>().find(" src="), std::string::npos) << d["body"];
    } else {
      EXPECT_EQ(d["body"], plain["body"]);
    }
  }
}

TEST_F(Drafts, NewestFirst) {
  ASSERT_EQ(save(draft("older"))["ok"], true);
  ASSERT_EQ(save(draft("newer"))["ok"], true);
  // Backdating "older" fixes the order without relying on two quick saves getting different
  // second-precision stamps.
  exec("UPDATE local_drafts SET updated_at='2020-01-01T00:00:00Z' WHERE id='older'");
  auto l = list()["data"];
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["id"], "newer");
  EXPECT_EQ(l[1]["id"], "older");
}

TEST_F(Drafts, AFailedSaveLeavesThePreviousDraftAndItsAttachments) {
  put_attachment("att", "a1", 1);
  ASSERT_EQ(save(with_attachments(draft("d1"), {"att"}))["ok"], true);
  // The clean-up after the write fails: the write is undone with it.
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON outgoing_attachments BEGIN SELECT RAISE(ABORT,'refused'); END");
  // The changed draft lists no attachments, so saving it has to delete "att", which the trigger
  // refuses.
  json::Value changed = draft("d1");
  changed["subject"] = "changed";
  auto r = save(changed);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"]["code"], "STORAGE");
  // The old subject and its attachment list are still stored: the draft update was undone together
  // with the refused delete.
  EXPECT_EQ(scalar("SELECT count(*) FROM local_drafts WHERE subject='Hello' AND attachments_json LIKE '%att%'"), 1);
  // The same holds for a delete.
  EXPECT_EQ(remove("d1")["error"]["code"], "STORAGE");
  EXPECT_EQ(scalar("SELECT count(*) FROM local_drafts"), 1);
  exec("DROP TRIGGER no_delete");
  // With the trigger gone, "att" is still present, because both failed operations were undone.
  EXPECT_TRUE(attachment_exists("att"));
}

TEST_F(Drafts, ADamagedAttachmentListDoesNotBlockItsDraft) {
  put_attachment("att", "a1", 1);
  ASSERT_EQ(save(with_attachments(draft("d1"), {"att"}))["ok"], true);
  // Cuts the stored attachment list to truncated JSON.
  exec("UPDATE local_drafts SET attachments_json='[{\"id\":' WHERE id='d1'");
  // Listing reports the damage; saving over it repairs the row.
  EXPECT_EQ(list()["error"]["code"], "STORAGE");
  json::Value changed = with_attachments(draft("d1"), {"att"});
  changed["subject"] = "changed";
  // The save does not fail on the unparseable old list and writes a valid one over it.
  ASSERT_EQ(save(changed)["ok"], true);
  EXPECT_EQ(list()["data"][0]["subject"], "changed");
  // A list that is not JSON at all does not stop the delete either.
  exec("UPDATE local_drafts SET attachments_json='oops' WHERE id='d1'");
  EXPECT_EQ(remove("d1")["data"], true);
  EXPECT_EQ(scalar("SELECT count(*) FROM local_drafts"), 0);
}

TEST_F(Drafts, MalformedAttachmentEntriesAreRejected) {
  json::Value d = draft("d1");
  d["attachments"] = json::Value::parse(R"([{"id":"x","filename":"f","mime":"m"}])");
  auto r = save(d);
  // A missing size is refused while the arguments are parsed, before any handler runs, so the
  // answer carries "rejected" instead of ok and error.
  ASSERT_TRUE(r.contains("rejected")) << r.dump();
  EXPECT_EQ(r["rejected"], "invalid args `draft` for command `draft_save`: missing field `size`");
  d["attachments"] = json::Value::parse(R"([{"id":"x","filename":"f","mime":"m","size":-1}])");
  // A negative size is also refused at parsing.
  EXPECT_TRUE(save(d).contains("rejected"));
  // Neither refused save stored a draft.
  EXPECT_EQ(scalar("SELECT count(*) FROM local_drafts"), 0);
}

TEST_F(Drafts, MarkedStoreAnswersBusy) {
  // With the mutex marked, each of the three commands answers the same INTERNAL busy failure.
  poison();
  const json::Value busy = failure("INTERNAL", "内部存储忙，请重试");
  EXPECT_EQ(save(draft("d1")), busy);
  EXPECT_EQ(list(), busy);
  EXPECT_EQ(remove("d1"), busy);
}

}  // namespace
}  // namespace vyr::compose
