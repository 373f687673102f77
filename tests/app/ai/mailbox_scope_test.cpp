/*
 * Checks which mailboxes and messages the assistant may reach, over a real store file: how center
 * message ids split, the verdict for each kind of mailbox, how a message's mailbox is found, and
 * the access objects for local accounts and for center mailboxes built from cached provider pages.
 * SetUp in the Scope fixture seeds accounts, a model configuration, a consent setting and a center
 * account list. add_local inserts messages when a test needs them. Center access reads only
 * settings under the mailbox's cache prefix, so tests store those records with put_setting before
 * calling make_store_mail_access.
 */
#include <gtest/gtest.h>

#include "app/ai/mailbox_scope.hpp"
#include "tests/app/dispatch/store_fixture.hpp"

namespace vyr {
namespace {

using test::exec;
using Read = std::expected<std::optional<std::string>, std::string>;

// A query with the given field set (designated initialisers would leave the others to warnings).
template <class Set>
MailQuery query(Set set) {
  // Default-constructs the query so every field keeps its default, then lets the callback set only
  // the fields the test is about.
  MailQuery q;
  set(q);
  return q;
}

// Wraps a payload in the record shape the center cache reader parses: an offline flag, the data
// object and a cachedAt timestamp. The timestamp orders records, which decides whose copy of an
// item wins when several records hold it.
std::string cached(const std::string& cached_at, const std::string& data) {
  return R"({"offline":false,"data":)" + data + R"(,"cachedAt":")" + cached_at + R"("})";
}

class Scope : public ::testing::Test {
 protected:
  test::StoreFile store;

  // Seeds one account of each kind the scope rules tell apart: two enabled plain ones, a disabled
  // plain one, a disabled OAuth2 Gmail one, and an app-password Gmail one. That last account's
  // consent names model m0, while the current model configuration names m1.
  void SetUp() override {
    store.add_account(test::plain_account("acc"));
    store.add_account(test::plain_account("other"));
    auto disabled = test::plain_account("off");
    disabled.disabled = true;
    store.add_account(disabled);
    auto oauth = test::plain_account("g-oauth");
    oauth.email = "x@gmail.com";
    oauth.auth_method = AuthMethod::OAuth2;
    oauth.oauth = OAuthMeta{OAuthProviderId::Gmail, "cid", {}};
    oauth.disabled = true;
    store.add_account(oauth);
    store.add_account(test::gmail_app_password("g-app", "a@gmail.com"));
    store.put_setting("modelConfig", test::model_config_json("m1", "e1"));
    store.put_setting("gmail_app_password_ai_consent:v2:g-app", test::consent_json("m0"));  // earlier config
    // c1 is a usable center account and c2 carries blocked:true, so center:c1 is accepted and
    // center:c2 is denied; c1's email is what cached items must name to count as its own.
    store.put_setting("mail-center:accounts",
                      R"([{"id":"c1","connectionId":"k","origin":"o","subject":"s","email":"me@x.com","displayName":"d"},)"
                      R"({"id":"c2","connectionId":"k","origin":"o","subject":"s","email":"e","displayName":"d","blocked":true}])");
  }

  // Puts the message in the account's INBOX folder. INSERT OR IGNORE creates that folder once, so
  // a second message on the same account does not fail on the duplicate folder id. A null raw
  // stores SQL NULL, and every value is pasted into the SQL text as it is, so callers pass values
  // without single quotes.
  void add_local(const std::string& id, const std::string& account, const std::string& subject,
                 const std::string& from, int uid, bool seen, const char* raw) {
    exec(store.conn(), "INSERT OR IGNORE INTO folders (id, account_id, name, path) VALUES ('f-" + account + "', '" +
                           account + "', 'INBOX', 'INBOX');");
    exec(store.conn(), "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, seen, raw) VALUES ('" +
                           id + "', '" + account + "', 'f-" + account + "', " + std::to_string(uid) + ", '" + subject +
                           "', '" + from + "', " + (seen ? "1" : "0") + ", " +
                           (raw ? "CAST('" + std::string(raw) + "' AS BLOB)" : std::string("NULL")) + ");");
  }
};

// Only ids with the exact lowercase prefix and non-empty mailbox and item parts split. The cut is
// at the first colon after the mailbox name, so "center:a:b:c" gives mailbox "center:a" and item
// "b:c".
TEST(CenterMessageId, SplitsAtTheFirstColonAfterThePrefix) {
  struct Case {
    const char* id;
    bool splits;
    const char* mailbox;
    const char* item;
  } cases[] = {
      {"center:a:b", true, "center:a", "b"},
      {"center:a:b:c", true, "center:a", "b:c"},
      {"center::b", false, "", ""},
      {"center:a:", false, "", ""},
      {"center:a", false, "", ""},
      {"Center:a:b", false, "", ""},
      {"local-id", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_center_message_id(c.id);
    ASSERT_EQ(parsed.has_value(), c.splits) << c.id;
    if (!parsed) continue;
    EXPECT_EQ(parsed->mailbox, c.mailbox);
    EXPECT_EQ(parsed->item, c.item);
  }
  // is_center_mailbox tests the prefix alone and is case-sensitive, so the bare prefix counts and
  // the uppercase form does not.
  EXPECT_TRUE(is_center_mailbox("center:"));
  EXPECT_FALSE(is_center_mailbox("CENTER:c1"));
}

// Every outcome is one of three: accepted, denied with the scope text, or refused under the Google
// data policy with its own text. The message is checked to be the shared constant for its code,
// and a disabled Gmail account takes the policy refusal, not the plain denial.
TEST_F(Scope, MailboxScopeAnswersPerKindOfMailbox) {
  struct Case {
    const char* mailbox;
    const char* code;  // empty: accepted
  } cases[] = {
      {"acc", ""},
      {"center:c1", ""},
      {"center:c2", "AI_SCOPE_DENIED"},     // blocked
      {"center:zz", "AI_SCOPE_DENIED"},
      {"CENTER:c1", "AI_SCOPE_DENIED"},     // a local id nobody has
      {"off", "AI_SCOPE_DENIED"},           // disabled, not Gmail
      {"g-oauth", "AI_GOOGLE_DATA_POLICY"}, // disabled Gmail
      {"g-app", "AI_GOOGLE_DATA_POLICY"},   // consent under an earlier configuration
      {"", "AI_SCOPE_DENIED"},
  };
  for (const auto& c : cases) {
    auto r = check_ai_mailbox_scope(store.conn(), c.mailbox);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(r.has_value()) << c.mailbox << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.mailbox;
      EXPECT_EQ(r.error().code, c.code) << c.mailbox;
      EXPECT_EQ(r.error().message, std::string(c.code) == "AI_SCOPE_DENIED" ? std::string(kScopeDeniedText)
                                                                           : std::string(kGoogleDataPolicyText));
    }
  }
  // A consent under the current configuration makes the app-password account usable.
  store.put_setting("gmail_app_password_ai_consent:v2:g-app", test::consent_json("m1"));
  // A consent that names the model of the current configuration (m1) turns the earlier refusal
  // into acceptance.
  EXPECT_TRUE(check_ai_mailbox_scope(store.conn(), "g-app").has_value());
}

// check_message_scope finds the message's account, then applies the mailbox check. An unknown id
// is denied with the message-unavailable text, and a message in the disabled Gmail account carries
// the policy code.
TEST_F(Scope, MessageScopeLocatesAndChecksTheMailbox) {
  add_local("m1", "acc", "hello", "a@b.c", 1, false, nullptr);
  add_local("m2", "g-oauth", "hi", "a@b.c", 1, false, nullptr);
  EXPECT_EQ(check_message_scope(store.conn(), "m1"), std::string("acc"));
  auto gone = check_message_scope(store.conn(), "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (AppError{"AI_SCOPE_DENIED", std::string(kMessageSourceUnavailableText)}));
  auto gmail = check_message_scope(store.conn(), "m2");
  ASSERT_FALSE(gmail);
  EXPECT_EQ(gmail.error().code, "AI_GOOGLE_DATA_POLICY");
  // resolve_message_mailbox reports a plain string error, not an AppError.
  EXPECT_EQ(resolve_message_mailbox(store.conn(), "nope"), std::unexpected(std::string("message unavailable")));
  // A center-looking id with an empty part is a local id.
  EXPECT_EQ(resolve_message_mailbox(store.conn(), "center::x"), std::unexpected(std::string("message unavailable")));
}

// A local access is bound to one account: queries see only its messages. Reading another account's
// message or an unknown id gives the same cross-mailbox denial, so a caller cannot tell the two
// cases apart.
TEST_F(Scope, LocalAccessStaysInsideItsMailbox) {
  add_local("m1", "acc", "Budget review", "ann@x.com", 1, true, "Subject: Budget\r\n\r\nbody");
  add_local("m2", "acc", "Budget plan", "bob@x.com", 2, false, nullptr);
  add_local("m3", "other", "Budget other", "ann@x.com", 1, false, nullptr);
  auto access = make_store_mail_access(store.conn(), "acc");
  EXPECT_EQ(access->mailbox_info(), std::string("acc"));

  // The lowercase term finds both "Budget" subjects of acc; m3 also holds the word but belongs to
  // "other", so it is left out.
  auto found = access->query_messages(query([](MailQuery& q) { q.terms = {"budget"}; }));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "m2");  // newest uid first
  // unread is the inverse of the seen column: m2 was inserted with seen false, m1 with seen true.
  EXPECT_TRUE((*found)[0].unread);
  EXPECT_FALSE((*found)[1].unread);
  EXPECT_EQ((*found)[1].mailbox, "acc");

  // A query naming any mailbox other than the bound one is refused outright, rather than answered
  // with an empty list.
  EXPECT_EQ(access->query_messages(query([](MailQuery& q) { q.mailbox = "other"; })),
            std::unexpected(std::string("cross-mailbox query denied")));
  EXPECT_EQ(access->read_message("m1"), Read(std::optional<std::string>("Subject: Budget\r\n\r\nbody")));
  // A stored NULL raw is a successful read with no source, not an error.
  EXPECT_EQ(access->read_message("m2"), Read(std::optional<std::string>()));
  EXPECT_EQ(access->read_message("m3"), std::unexpected(std::string("cross-mailbox message denied")));
  EXPECT_EQ(access->read_message("nope"), std::unexpected(std::string("cross-mailbox message denied")));

  // An access over a disabled account is still created; each of its calls then fails with the
  // mailbox-unavailable text.
  auto disabled = make_store_mail_access(store.conn(), "off");
  EXPECT_EQ(disabled->mailbox_info(), std::unexpected(std::string("mailbox unavailable")));
  EXPECT_EQ(disabled->query_messages({}), std::unexpected(std::string("mailbox unavailable")));
}

// The records for c1 merge per item id, and each field comes from the newest record that has it.
// The subject and read flag come from page b; the preview comes from the text_body on the older
// page a. Ids holding a colon and items naming another mailbox are dropped, and a record without
// "total" adds nothing.
TEST_F(Scope, CenterAccessMergesCachedCopiesNewestFirst) {
  const std::string prefix = "mail-center:data:c1:cache:";
  // An older list page with a text body, a newer one without; a message page; foreign and bad ids.
  store.put_setting(prefix + "a", cached("2026-01-01T00:00:00+00:00",
                                         R"({"total":3,"items":[)"
                                         R"({"id":"i1","mailbox":"me@x.com","subject":"Old","sender":"s@x.com","text_body":"body one","received_at":"2026-01-01","is_read":false},)"
                                         R"({"id":"i:bad","mailbox":"me@x.com","subject":"Bad"},)"
                                         R"({"id":"i9","mailbox":"someone@else","subject":"Foreign"}]})"));
  store.put_setting(prefix + "b", cached("2026-02-01T00:00:00+00:00",
                                         R"({"total":2,"items":[)"
                                         R"({"id":"i1","mailbox":"me@x.com","subject":"New\r\nline","sender":"s@x.com","recipients":["r@x.com",5,"q@x.com"],"received_at":"2026-02-01","is_read":true},)"
                                         R"({"id":"i2","mailbox":"me@x.com","subject":"No date","sender":"t@x.com"}]})"));
  store.put_setting(prefix + "c", cached("2026-01-15T00:00:00+00:00", R"({"items":[{"id":"i3","mailbox":"me@x.com"}]})"));
  auto access = make_store_mail_access(store.conn(), "center:c1");

  // With room for ten, only i1 and i2 come back, since i:bad, i9 and i3 never enter the merge.
  auto all = access->query_messages(query([](MailQuery& q) { q.limit = 10; }));
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);  // the page without "total" contributes nothing
  EXPECT_EQ((*all)[0].id, "center:c1:i1");
  // The listing keeps the subject's CR LF as stored; only the synthesized source below flattens
  // it.
  EXPECT_EQ((*all)[0].subject, "New\r\nline");
  EXPECT_EQ((*all)[0].preview, "body one");
  // is_read true on the newer page overrides false on the older one, so the item is not unread.
  EXPECT_FALSE((*all)[0].unread);
  EXPECT_EQ((*all)[1].id, "center:c1:i2");
  EXPECT_FALSE((*all)[1].date.has_value());

  // A zero limit is raised to one rather than giving an empty list.
  EXPECT_EQ(access->query_messages(query([](MailQuery& q) { q.limit = 0; }))->size(), 1u);
  // A to filter of "null" puts i2 first; i2 has no recipients on any page.
  EXPECT_EQ(access->query_messages(query([](MailQuery& q) { q.to = {"null"}; }))->front().id, "center:c1:i2");
  // Terms match the preview text without regard to case: "BODY ONE" finds "body one".
  EXPECT_EQ(access->query_messages(query([](MailQuery& q) { q.terms = {"BODY ONE"}; }))->size(), 1u);
  // Attachment filters get an explicit error for center mailboxes instead of being ignored.
  EXPECT_EQ(access->query_messages(query([](MailQuery& q) { q.has_attachment = true; })),
            std::unexpected(std::string("Attachment search is not available in this provider cache")));

  // The source is built as a plain-text message. The non-string recipient 5 is skipped, and the CR
  // and the LF in the subject each become a space. The body is the text_body kept from the older
  // page.
  auto source = access->read_message("center:c1:i1");
  ASSERT_TRUE(source && *source);
  EXPECT_EQ(**source,
            "From: s@x.com\r\nTo: r@x.com, q@x.com\r\nSubject: New  line\r\nDate: 2026-02-01\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nbody one");
  // An item that is listed but has no body on any page is an error asking the user to open it. An
  // id found on no page is a successful empty read.
  EXPECT_EQ(access->read_message("center:c1:i2"),
            std::unexpected(std::string("message body not synchronized; open the message first")));
  EXPECT_EQ(access->read_message("center:c1:missing"), Read(std::optional<std::string>()));
  // Another center mailbox's id and a local id are both outside this access and get the
  // cross-mailbox denial.
  EXPECT_EQ(access->read_message("center:c2:i1"), std::unexpected(std::string("cross-mailbox message denied")));
  EXPECT_EQ(access->read_message("m1"), std::unexpected(std::string("cross-mailbox message denied")));
  // For a cached item, resolve_message_mailbox returns its mailbox part. For an unknown item it
  // returns a shorter text than read_message uses.
  EXPECT_EQ(resolve_message_mailbox(store.conn(), "center:c1:i1"), std::string("center:c1"));
  EXPECT_EQ(resolve_message_mailbox(store.conn(), "center:c1:missing"),
            std::unexpected(std::string("message body not synchronized")));

  // One unreadable record makes every read of the mailbox fail with the reader's text.
  store.put_setting(prefix + "d", R"({"offline":false,"data":{}})");
  // The record without cachedAt fails to parse, and the parser's message becomes the error for the
  // whole query.
  EXPECT_EQ(access->query_messages({}), std::unexpected(std::string("missing field `cachedAt`")));
  EXPECT_FALSE(access->read_message("center:c1:i1"));
}

// An item already listed under c1 takes its body from a message page that names no mailbox; a page
// that names another mailbox is ignored.
TEST_F(Scope, CenterMessagePagesAsTheServiceSendsThemGiveTheBody) {
  // The service's message page has no "mailbox": opening a listed message makes its body readable.
  // A page that names another mailbox is still not ours.
  const std::string prefix = "mail-center:data:c1:cache:";
  store.put_setting(prefix + "list", cached("2026-02-01T00:00:00+00:00",
                                            R"({"total":2,"items":[{"id":"i1","mailbox":"me@x.com","subject":"Plan","sender":"Ann <a@x.com>"},)"
                                            R"({"id":"i2","mailbox":"me@x.com","subject":"Other","sender":"b@x.com"}]})"));
  store.put_setting(prefix + "page1", cached("2026-02-01T00:00:01+00:00",
                                             R"({"message":{"id":"i1","subject":"Plan","sender":"Ann <a@x.com>","recipients":["me@x.com"],)"
                                             R"("received_at":"2026-02-01","text_body":"Friday?"},"attachments":[]})"));
  store.put_setting(prefix + "page2", cached("2026-02-01T00:00:01+00:00",
                                             R"({"message":{"id":"i2","mailbox":"someone@else","text_body":"not ours"},"attachments":[]})"));
  auto access = make_store_mail_access(store.conn(), "center:c1");
  auto source = access->read_message("center:c1:i1");
  ASSERT_TRUE(source && *source) << (source ? "no message" : source.error());
  // Only the tail is checked: the body follows the blank line that ends the synthesized headers.
  EXPECT_TRUE((*source)->ends_with("\r\n\r\nFriday?")) << **source;
  // page2 names someone@else, so i2 still counts as unsynchronized even though a page with its id
  // carries a text_body.
  EXPECT_EQ(access->read_message("center:c1:i2"),
            std::unexpected(std::string("message body not synchronized; open the message first")));
}

}  // namespace
}  // namespace vyr
