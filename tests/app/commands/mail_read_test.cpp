// Folder list, message list, unread page and message body through the dispatcher.
#include <gtest/gtest.h>

#include "app/commands/mail_read.hpp"
#include "app/state.hpp"
#include "libs/common/json.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/app/dispatch/store_fixture.hpp"
#include "tests/support/hooks_double.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

using test::exec;

// Parses a reply body. An unparsable text fails the current test and shows that text, but a
// default Value is still returned so the remaining checks run instead of crashing.
json::Value parse(const std::string& text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Wraps a string as an SQL literal and doubles each single quote, so O'Neil becomes 'O''Neil'.
// Every seed helper builds its INSERT text with it.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Seeds a store file that starts with accounts a1 and a2, then serves commands through the
// dispatcher harness once start runs. Every test finishes seeding before it calls start.
struct MailStore {
  test::StoreFile file;
  test::Harness h;
  std::shared_ptr<AppState> state;

  MailStore() {
    file.add_account(test::plain_account("a1"));
    file.add_account(test::plain_account("a2"));
  }
  // The given path fills both the name and path columns. A null role stores NULL special_use, and
  // stored_unread fills unread_count, which folder_list is expected to recount rather than trust.
  void folder(const std::string& id, const std::string& account, const std::string& path, const char* role,
              int stored_unread = 0) {
    exec(file.conn(), "INSERT INTO folders (id, account_id, name, path, special_use, unread_count) VALUES (" + q(id) +
                          "," + q(account) + "," + q(path) + "," + q(path) + "," + (role ? q(role) : "NULL") + "," +
                          std::to_string(stored_unread) + ")");
  }
  // Inserts a header-only row with subject 's' and no raw body. The account defaults to a1 and
  // seen defaults to true, so an unread message must pass false.
  void message(const std::string& id, const std::string& folder, int uid, bool seen = true, bool deleted = false,
               const std::string& account = "a1") {
    exec(file.conn(), "INSERT INTO messages (id, account_id, folder_id, uid, seen, deleted, subject) VALUES (" + q(id) +
                          "," + q(account) + "," + q(folder) + "," + std::to_string(uid) + "," + (seen ? "1" : "0") +
                          "," + (deleted ? "1" : "0") + ",'s')");
  }
  // Inserts a downloaded message for a1 in folder 'inbox' with the given text as its raw BLOB. The
  // uid is one above the highest uid of any message, so repeated calls never collide; on an empty
  // table it is 1.
  void raw(const std::string& id, const std::string& raw_text) {
    exec(file.conn(), "INSERT INTO messages (id, account_id, folder_id, uid, raw) VALUES (" + q(id) + ",'a1','inbox'," +
                          "(SELECT COALESCE(MAX(uid),0)+1 FROM messages)," + "CAST(" + q(raw_text) + " AS BLOB))");
  }
  // Hands the seeded file to a new AppState and registers that state with the dispatcher, so later
  // commands see the seeded rows.
  void start() {
    state = std::make_shared<AppState>(file.take());
    h.dispatcher.manage(state);
  }
  // Expects the dispatcher to resolve the call, meaning its arguments deserialised. The parsed
  // reply it returns may still carry ok:false.
  json::Value call(std::string_view name, const std::string& payload) {
    auto out = h.call(name, payload);
    EXPECT_TRUE(out.resolved) << out.text;
    return parse(out.text);
  }
};

// Collects each element's "id" in order, so ordering checks can compare plain string vectors.
std::vector<std::string> ids(const json::Value& arr) {
  std::vector<std::string> out;
  for (const auto& m : arr) out.push_back(m["id"].get<std::string>());
  return out;
}

TEST(FolderList, RoleOrderLocalUnreadCountsAndUnknownRoles) {
  MailStore s;
  // Roles are seeded out of order and one folder has none, so the listing order must come from
  // roles rather than insertion order.
  s.folder("f-work", "a1", "Work", nullptr);
  s.folder("f-arch", "a1", "Archive", "archive");
  s.folder("f-sent", "a1", "Sent", "sent");
  s.folder("f-inbox", "a1", "INBOX", "inbox", /*stored_unread=*/7);
  s.folder("f-drafts", "a1", "Drafts", "drafts");
  // "Important" is not a role the listing recognises: it comes back as null and sorts among the
  // folders without a role.
  s.folder("f-odd", "a1", "Odd", "Important");
  // a2's folder shares the INBOX path but must stay out of a1's listing.
  s.folder("f-other", "a2", "INBOX", "inbox");
  s.message("m1", "f-inbox", 1, false);
  s.message("m2", "f-inbox", 2, false);
  s.message("m3", "f-inbox", 3, false);
  s.message("m4", "f-inbox", 4, true);
  // This row is unread but deleted, so the live count leaves it out. That is why the count is 3
  // (m1 to m3) rather than 4.
  s.message("m5", "f-inbox", 5, false, /*deleted=*/true);
  s.start();

  auto r = s.call("folder_list", R"({"accountId":"a1"})");
  ASSERT_TRUE(r["ok"].get<bool>());
  const auto& list = r["data"];
  // Known roles come first in a fixed order: inbox, drafts, sent, archive. f-odd then precedes
  // f-work, which matches ordering the remaining folders by name.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"f-inbox", "f-drafts", "f-sent", "f-arch", "f-odd", "f-work"}));
  EXPECT_EQ(list[0]["unreadCount"].get<long long>(), 3);  // stored 7, but three live unread rows
  EXPECT_EQ(list[0]["accountId"].get<std::string>(), "a1");
  EXPECT_TRUE(list[4]["specialUse"].is_null());
  EXPECT_EQ(list[0]["specialUse"].get<std::string>(), "inbox");

  // Key order of one record.
  auto raw = s.h.call("folder_list", R"({"accountId":"a2"})").text;
  // Pins the exact text, which makes key order part of the contract. It also fixes the defaults of
  // a folder with no sync data: zero counters and subscribed true.
  EXPECT_EQ(raw,
            R"({"ok":true,"data":[{"id":"f-other","accountId":"a2","name":"INBOX","path":"INBOX","specialUse":"inbox",)"
            R"("uidValidity":0,"lastSeenUid":0,"unreadCount":0,"totalCount":0,"subscribed":true}]})");
}

TEST(FolderList, ArgumentChecks) {
  MailStore s;
  s.start();
  // Only an exactly empty account id is refused with INVALID_ARGUMENT.
  EXPECT_EQ(s.h.call("folder_list", R"({"accountId":""})").text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"account_id 不能为空"}})");
  // The account id is not trimmed: " " passes the check and simply matches no folders.
  EXPECT_EQ(s.h.call("folder_list", R"({"accountId":" "})").text, R"({"ok":true,"data":[]})");
  // A numeric accountId fails deserialisation, so the dispatcher never resolves the call.
  EXPECT_FALSE(s.h.call("folder_list", R"({"accountId":5})").resolved);
}

TEST(MailList, LimitsEmptyArgumentsAndDeletedRows) {
  MailStore s;
  s.folder("f1", "a1", "INBOX", "inbox");
  // m4 (uid 4) is stored deleted; the other four are seen and live.
  for (int uid = 1; uid <= 5; ++uid) s.message("m" + std::to_string(uid), "f1", uid, true, uid == 4);
  s.start();

  struct Case {
    std::string payload;
    std::string expect;  // an error text, or "" for success
  };
  // Boundaries: an empty account id and an empty folder id give the same message, 500 is the
  // largest accepted limit, and offset takes the whole unsigned 32-bit range up to 4294967295.
  const std::vector<Case> cases = {
      {R"({"accountId":"a1","folderId":"","offset":0,"limit":1000})", "账户/文件夹不能为空"},
      {R"({"accountId":"","folderId":"f1","offset":0,"limit":10})", "账户/文件夹不能为空"},
      {R"({"accountId":"a1","folderId":"f1","offset":0,"limit":501})", "limit 上限 500"},
      {R"({"accountId":"a1","folderId":"f1","offset":0,"limit":500})", ""},
      {R"({"accountId":"a1","folderId":"f1","offset":4294967295,"limit":0})", ""},
  };
  for (const auto& c : cases) {
    auto r = s.call("mail_list", c.payload);
    if (c.expect.empty()) {
      EXPECT_TRUE(r["ok"].get<bool>()) << c.payload;
    } else {
      EXPECT_EQ(r["error"]["code"].get<std::string>(), "INVALID_ARGUMENT") << c.payload;
      EXPECT_EQ(r["error"]["message"].get<std::string>(), c.expect) << c.payload;
    }
  }
  // Each payload fails to deserialise: a negative offset, a string limit, a limit of 4294967296
  // (one past the 32-bit range) and a missing limit.
  for (const char* bad : {R"({"accountId":"a1","folderId":"f1","offset":-1,"limit":5})",
                          R"({"accountId":"a1","folderId":"f1","offset":0,"limit":"5"})",
                          R"({"accountId":"a1","folderId":"f1","offset":0,"limit":4294967296})",
                          R"({"accountId":"a1","folderId":"f1","offset":0})"}) {
    EXPECT_FALSE(s.h.call("mail_list", bad).resolved) << bad;
  }

  auto all = s.call("mail_list", R"({"accountId":"a1","folderId":"f1","offset":0,"limit":500})");
  EXPECT_EQ(ids(all["data"]), (std::vector<std::string>{"m5", "m3", "m2", "m1"}));  // newest first, m4 deleted
  // The offset counts from the newest row: m5 is skipped, then two rows follow, m3 and m2. Deleted
  // m4 takes no place in the count.
  auto page = s.call("mail_list", R"({"accountId":"a1","folderId":"f1","offset":1,"limit":2})");
  EXPECT_EQ(ids(page["data"]), (std::vector<std::string>{"m3", "m2"}));
  // The folder id alone selects: another account id still lists the folder.
  auto other = s.call("mail_list", R"({"accountId":"a2","folderId":"f1","offset":0,"limit":1})");
  EXPECT_EQ(ids(other["data"]), (std::vector<std::string>{"m5"}));
  // A limit of 0 is valid and yields an empty array, not an error.
  auto zero = s.call("mail_list", R"({"accountId":"a1","folderId":"f1","offset":0,"limit":0})");
  EXPECT_TRUE(zero["data"].empty());
}

TEST(MailUnreadPage, OffsetIsTheRoundedCountAboveTheNewestUnread) {
  // {messages above the newest unread, expected offset}
  for (auto [above, offset] : std::vector<std::pair<int, int>>{{0, 0}, {99, 0}, {100, 100}, {150, 100}, {200, 200}}) {
    MailStore s;
    s.folder("f1", "a1", "INBOX", "inbox");
    s.folder("f2", "a2", "INBOX", "inbox");
    // "old" has uid 1, below the unread uid 2, so it never adds to the offset.
    s.message("old", "f1", 1, true);
    s.message("unread", "f1", 2, false);
    // Seen messages at uid 3 and up sit above the unread message and keep it the newest unread
    // one.
    for (int i = 0; i < above; ++i) s.message("n" + std::to_string(i), "f1", 3 + i, true);
    s.start();
    auto r = s.call("mail_unread_page", R"({"accountId":"a1","folderId":"f1"})");
    ASSERT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["data"]["targetId"].get<std::string>(), "unread") << above;
    EXPECT_EQ(r["data"]["offset"].get<long long>(), offset) << above;
    auto page = ids(r["data"]["messages"]);
    EXPECT_NE(std::find(page.begin(), page.end(), "unread"), page.end()) << above;
    EXPECT_LE(page.size(), 100u);
  }
}

TEST(MailUnreadPage, NoUnreadForeignFolderAndEmptyArguments) {
  MailStore s;
  s.folder("f1", "a1", "INBOX", "inbox");
  s.folder("f2", "a2", "INBOX", "inbox");
  for (int uid = 1; uid <= 120; ++uid) s.message("m" + std::to_string(uid), "f1", uid, true);
  s.start();
  auto r = s.call("mail_unread_page", R"({"accountId":"a1","folderId":"f1"})");
  // With nothing unread, targetId is null and the page starts at offset 0 with the newest 100
  // messages, m120 down to m21.
  EXPECT_TRUE(r["data"]["targetId"].is_null());
  EXPECT_EQ(r["data"]["offset"].get<long long>(), 0);
  auto page = ids(r["data"]["messages"]);
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front(), "m120");
  // Unlike mail_list, this command needs the folder to belong to the account. f2 is a2's, so the
  // a1 request gets NOT_FOUND with the generic text.
  EXPECT_EQ(s.h.call("mail_unread_page", R"({"accountId":"a1","folderId":"f2"})").text,
            R"({"ok":false,"error":{"code":"NOT_FOUND","message":"操作失败：请稍后重试。"}})");
  // An empty folder id is refused, with English text that differs from mail_list's message.
  EXPECT_EQ(s.h.call("mail_unread_page", R"({"accountId":"a1","folderId":""})").text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"account and folder required"}})");
  // Key order of the reply.
  auto text = s.h.call("mail_unread_page", R"({"accountId":"a1","folderId":"f1"})").text;
  // rfind at position 0 acts as a prefix check. It pins the key order targetId, offset, messages.
  EXPECT_EQ(text.rfind(R"({"ok":true,"data":{"targetId":null,"offset":0,"messages":[)", 0), 0u);
}

// A multipart message with no text/plain part. It holds an HTML part with a remote image, a cid
// image and a script; a base64 attachment whose name ends in .EXE; an inline image with a
// Content-ID; and a part named only through its Content-Type name parameter.
constexpr const char* kMixed =
    "From: A <a@example.org>\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
    "--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<p>Hi <b>there</b></p><img src=\"https://tracker.example/p.png\"><img src=\"cid:logo@x\">"
    "<script>alert(1)</script>\r\n"
    "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"Invoice.PDF.EXE\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nTVo=\r\n"
    "--B\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
    "--B\r\nContent-Type: application/json; name=\"notes.json\"\r\n\r\n{}\r\n"
    "--B--\r\n";

TEST(MailGetBody, HtmlOnlyMessageWithRemoteAndCidImagesAndDangerMarks) {
  MailStore s;
  s.folder("inbox", "a1", "INBOX", "inbox");
  s.raw("m1", kMixed);
  s.start();

  auto r = s.call("mail_get_body", R"({"messageId":"m1","allowRemote":false})");
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const auto& d = r["data"];
  EXPECT_TRUE(d["remoteImagesBlocked"].get<bool>());
  const std::string html = d["html"].get<std::string>();
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // A blocked remote image keeps its URL only in data-remote-src and loses its src. The cid:
  // source stays, since it resolves to the message's own part, and the script is removed.
  EXPECT_NE(html.find("data-remote-blocked=\"1\""), std::string::npos);
  EXPECT_NE(html.find("data-remote-src=\"https://tracker.example/p.png\""), std::string::npos);
  EXPECT_EQ(html.find(" src=\"https://"), std::string::npos);
  EXPECT_NE(html.find("src=\"cid:logo@x\""), std::string::npos);
  EXPECT_NE(d["text"].get<std::string>().find("Hi"), std::string::npos);  // derived from the HTML
  EXPECT_FALSE(d["truncated"].get<bool>());

  const auto& atts = d["attachments"];
  // The HTML body is not listed as an attachment. The other three parts are, in message order.
  ASSERT_EQ(atts.size(), 3u);
  EXPECT_EQ(atts[0]["filename"].get<std::string>(), "Invoice.PDF.EXE");
  EXPECT_TRUE(atts[0]["dangerous"].get<bool>());
  // Size counts decoded bytes (2 from the four base64 characters), not the encoded text.
  EXPECT_EQ(atts[0]["size"].get<long long>(), 2);
  EXPECT_EQ(atts[1]["cid"].get<std::string>(), "logo@x");
  // The inline image has no filename, so the default name is used. Its cid is reported without the
  // angle brackets of its Content-ID.
  EXPECT_EQ(atts[1]["filename"].get<std::string>(), "attachment");
  // With no Content-Disposition, the name comes from the Content-Type name parameter.
  EXPECT_EQ(atts[2]["filename"].get<std::string>(), "notes.json");
  EXPECT_FALSE(atts[2]["dangerous"].get<bool>());
  // Parts read from the raw message have no stored id and no file path; only the owning message id
  // is filled in.
  for (const auto& a : atts) {
    EXPECT_EQ(a["id"].get<std::string>(), "");
    EXPECT_EQ(a["messageId"].get<std::string>(), "m1");
    EXPECT_TRUE(a["path"].is_null());
  }

  // With allowRemote true, the remote src stays, no blocking mark is added, and
  // remoteImagesBlocked is false.
  auto allowed = s.call("mail_get_body", R"({"messageId":"m1","allowRemote":true})");
  EXPECT_FALSE(allowed["data"]["remoteImagesBlocked"].get<bool>());
  EXPECT_NE(allowed["data"]["html"].get<std::string>().find("https://tracker.example/p.png"), std::string::npos);
  EXPECT_EQ(allowed["data"]["html"].get<std::string>().find("data-remote-blocked"), std::string::npos);
}

// The body frame's cid: images come from the message the reader asked for last, and only from it.
TEST(MailGetBody, InlineImagesOfTheMessageBeingRead) {
  MailStore s;
  s.folder("inbox", "a1", "INBOX", "inbox");
  s.raw("m1", kMixed);
  s.raw("plain", "From: a@example.org\r\nSubject: t\r\n\r\nhello world\r\n");
  s.start();
  // reading_part looks up a cid among the parts of the last message read successfully. Before any
  // read it finds nothing.
  EXPECT_FALSE(commands::reading_part(*s.state, "logo@x").has_value());  // nothing read yet

  ASSERT_TRUE(s.call("mail_get_body", R"({"messageId":"m1","allowRemote":false})")["ok"].get<bool>());
  auto logo = commands::reading_part(*s.state, "logo@x");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->mime, "image/png");
  // The stored bytes are the decoded part, not its base64 text.
  EXPECT_EQ(logo->bytes, std::string("\x89PNG", 4));
  EXPECT_FALSE(commands::reading_part(*s.state, "other@x").has_value());

  // A failed read keeps the message being read; another message read replaces it.
  EXPECT_FALSE(s.call("mail_get_body", R"({"messageId":"missing","allowRemote":false})")["ok"].get<bool>());
  EXPECT_TRUE(commands::reading_part(*s.state, "logo@x").has_value());
  // Reading a message with no parts replaces the previous one, so the old cid stops resolving.
  ASSERT_TRUE(s.call("mail_get_body", R"({"messageId":"plain","allowRemote":false})")["ok"].get<bool>());
  EXPECT_FALSE(commands::reading_part(*s.state, "logo@x").has_value());
}

TEST(MailGetBody, TextOnlyEmptyBodyAndFailures) {
  MailStore s;
  s.folder("inbox", "a1", "INBOX", "inbox");
  s.raw("plain", "From: a@example.org\r\nSubject: t\r\n\r\nhello world\r\n");
  // The only part of this message is an attachment.
  s.raw("nobody", "From: a@example.org\r\nSubject: t\r\nContent-Type: image/png\r\n"
                  "Content-Disposition: attachment; filename=\"x.png\"\r\n\r\nPNG\r\n");
  s.message("header-only", "inbox", 99, true);  // raw never downloaded
  s.start();

  auto plain = s.call("mail_get_body", R"({"messageId":"plain","allowRemote":false})");
  // A prefix check, since the text may carry the message's trailing line end.
  EXPECT_EQ(plain["data"]["text"].get<std::string>().rfind("hello world", 0), 0u);
  EXPECT_TRUE(plain["data"]["html"].is_null());
  // With no HTML there is nothing to block, so the flag stays false.
  EXPECT_FALSE(plain["data"]["remoteImagesBlocked"].get<bool>());
  EXPECT_TRUE(plain["data"]["attachments"].empty());

  auto nobody = s.call("mail_get_body", R"({"messageId":"nobody","allowRemote":false})");
  EXPECT_TRUE(nobody["data"]["html"].is_null());
  // A message whose only part is an attachment yields neither text nor html, and ok stays true.
  EXPECT_TRUE(nobody["data"]["text"].is_null()) << nobody.dump();

  const std::string not_found = R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮件不存在或未下载正文"}})";
  // A row without a raw body gives the same NOT_FOUND reply as an unknown id.
  EXPECT_EQ(s.h.call("mail_get_body", R"({"messageId":"header-only","allowRemote":false})").text, not_found);
  EXPECT_EQ(s.h.call("mail_get_body", R"({"messageId":"missing","allowRemote":false})").text, not_found);
  EXPECT_EQ(s.h.call("mail_get_body", R"({"messageId":"","allowRemote":false})").text,
            R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"message_id 不能为空"}})");
  // A numeric messageId does not deserialise, so the call never resolves.
  EXPECT_FALSE(s.h.call("mail_get_body", R"({"messageId":7,"allowRemote":false})").resolved);
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

TEST(MailReadCommands, AMarkedStoreMutexAnswersTheLockFailure) {
  MailStore s;
  s.folder("f1", "a1", "INBOX", "inbox");
  s.start();
  // Leaving the lock's scope through an exception while the guard is held is what marks the store
  // mutex for every later caller.
  try {
    auto held = s.state->store.lock();
    throw std::runtime_error("holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
  // Each command answers the marked mutex with INTERNAL instead of running. mail_unread_page uses
  // its own English text.
  const std::string busy = R"({"ok":false,"error":{"code":"INTERNAL","message":"内部存储忙，请重试"}})";
  EXPECT_EQ(s.h.call("folder_list", R"({"accountId":"a1"})").text, busy);
  EXPECT_EQ(s.h.call("mail_list", R"({"accountId":"a1","folderId":"f1","offset":0,"limit":5})").text, busy);
  EXPECT_EQ(s.h.call("mail_get_body", R"({"messageId":"m","allowRemote":false})").text, busy);
  // account_list takes no payload and is guarded the same way.
  EXPECT_EQ(s.h.call("account_list").text, busy);
  EXPECT_EQ(s.h.call("mail_unread_page", R"({"accountId":"a1","folderId":"f1"})").text,
            R"({"ok":false,"error":{"code":"INTERNAL","message":"storage lock"}})");
}

// A successful read reports product activity through the assistant; a failed one does not.
TEST(MailGetBody, ASuccessfulReadReportsProductActivity) {
  // Records each product-activity report as one space-joined string. Every other hook keeps
  // HooksDouble's behaviour.
  struct Recorder : vyr::testing::HooksDouble {
    std::vector<std::string> calls;
    void start_product_activity(const std::string& channel, const std::string& platform,
                                const std::string& version) override {
      calls.push_back(channel + " " + platform + " " + version);
    }
  };
  MailStore s;
  s.folder("inbox", "a1", "INBOX", "inbox");
  s.raw("m1", "From: a@example.org\r\nSubject: t\r\n\r\nhello\r\n");
  s.start();
  auto hooks = std::make_shared<Recorder>();
  // Installed after start, on the shared state that the dispatcher uses.
  s.state->assistant = hooks;
  ASSERT_TRUE(s.call("mail_get_body", R"({"messageId":"m1","allowRemote":false})")["ok"].get<bool>());
  // Exactly one report for one successful read.
  EXPECT_EQ(hooks->calls, (std::vector<std::string>{"stable macos 0.3.0"}));
  EXPECT_FALSE(s.call("mail_get_body", R"({"messageId":"nope","allowRemote":false})")["ok"].get<bool>());
  EXPECT_EQ(hooks->calls.size(), 1u);
}

}  // namespace
}  // namespace vyr
