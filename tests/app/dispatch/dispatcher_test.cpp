#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "app/center/center.hpp"
#include "app/dispatch/bodies.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/state.hpp"
#include "tests/app/dispatch/harness.hpp"

namespace vyr {
namespace {

using test::Answer;
using test::Harness;

std::string invalid(std::string_view key, std::string_view cmd, std::string_view inner) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(inner);
}
std::string missing(std::string_view key, std::string_view cmd) {
  return invalid(key, cmd, "command " + std::string(cmd) + " missing required key " + std::string(key));
}

// A valid account configuration in object form (all sixteen keys).
const char* kAccount =
    R"({"id":"a1","displayName":"A","email":"a@example.org","imapHost":"imap.example.org","imapPort":993,)"
    R"("imapTls":"ssl","smtpHost":"smtp.example.org","smtpPort":587,"smtpTls":"startTls","smtpRoute":"system",)"
    R"("useProxy":false,"authMethod":"password","oauth":null,"colorIndex":3,"signature":null,"disabled":false})";

struct Managed : Harness {
  Managed() {
    dispatcher.manage(std::make_shared<AppState>());
    // A real one: built bodies such as center_local_draft use it when the table accepts their args.
    dispatcher.manage(std::make_shared<center::Runtime>());
    dispatcher.manage(test::placeholder_state<update::UpdateService>());
  }
};

// ---- the table -------------------------------------------------------------------------------

TEST(CommandTable, NamesAreUniqueFindableAndEachEntryReadsWell) {
  auto table = dispatch::command_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> names;
  for (const auto& spec : table) {
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_TRUE(names.insert(spec.name).second) << "listed twice";
    // The matcher looks names up by length within these bounds, in lower-case snake form.
    EXPECT_GE(spec.name.size(), 4u);
    EXPECT_LE(spec.name.size(), 26u);
    EXPECT_TRUE(std::ranges::all_of(spec.name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }));
    EXPECT_EQ(dispatch::find_command(spec.name), &spec - table.data());
    std::string upper(spec.name);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(dispatch::find_command(upper), -1) << "matching is case-sensitive";

    // A synchronous body runs on the caller's thread: it never takes the network clients.
    if (spec.mode == dispatch::Mode::Sync)
      for (auto need : spec.needs) EXPECT_TRUE(need == dispatch::Need::AppState || need == dispatch::Need::AppHandle);
    std::set<dispatch::Need> needs(spec.needs.begin(), spec.needs.end());
    EXPECT_EQ(needs.size(), spec.needs.size()) << "a state taken twice";

    // Each key is read once; records name their shape; lists are required and raw JSON optional.
    std::set<std::string_view> keys;
    for (const auto& arg : spec.args) {
      EXPECT_TRUE(keys.insert(arg.key).second) << arg.key;
      const bool shaped = arg.kind == dispatch::ArgKind::Named || arg.kind == dispatch::ArgKind::NamedList;
      EXPECT_EQ(arg.shape != nullptr, shaped) << arg.key;
      if (arg.kind == dispatch::ArgKind::TextList || arg.kind == dispatch::ArgKind::NamedList) EXPECT_FALSE(arg.optional) << arg.key;
      if (arg.kind == dispatch::ArgKind::Json) EXPECT_TRUE(arg.optional) << arg.key;
    }
  }
}

TEST(CommandTable, EveryCommandHasABody) {
  for (const auto& spec : dispatch::command_table()) EXPECT_TRUE(dispatch::initial_body(spec.name)) << spec.name;
  EXPECT_FALSE(dispatch::initial_body("no_such_command"));
}

// ---- matching --------------------------------------------------------------------------------

TEST(Dispatcher, UnknownNamesAreRejectedWithTheNotFoundText) {
  Harness h;
  for (const std::string& name : std::vector<std::string>{"Ping", "ping ", "pin", "", " ping", "PING", "ai_settings_get_glossaryXX",
                           std::string(300, 'a'), std::string("ping\0", 5)}) {
    Answer answer;
    bool taken = h.dispatcher.invoke_handler(name, {}, answer.resolver());
    EXPECT_FALSE(taken) << name;
    ASSERT_EQ(answer.count, 1) << name;
    EXPECT_FALSE(answer.outcome.resolved);
    EXPECT_EQ(answer.outcome.text, "Command " + name + " not found");
  }
}

TEST(Dispatcher, PingAnswersPongForAnyPayloadBeforeReturning) {
  Harness h;
  std::vector<InvokePayload> payloads = {
      {InvokePayload::Kind::Json, "{}"},     {InvokePayload::Kind::Json, "[1,2]"},
      {InvokePayload::Kind::Json, "\"x\""},  {InvokePayload::Kind::Json, "not json at all"},
      {InvokePayload::Kind::Json, ""},       {InvokePayload::Kind::Bytes, std::string("\x00\xff", 2)},
      {InvokePayload::Kind::Json, std::string(100000, '[')}};
  for (auto& p : payloads) {
    Answer answer;
    EXPECT_TRUE(h.dispatcher.invoke_handler("ping", p, answer.resolver()));
    ASSERT_EQ(answer.count, 1);  // answered before invoke_handler returned
    EXPECT_TRUE(answer.outcome.resolved);
    EXPECT_EQ(answer.outcome.text, R"({"ok":true,"data":"pong"})");
  }
  EXPECT_EQ(h.tasks.pending(), 0u);
}

TEST(Dispatcher, AppAboutAnswersItsFourMembersInOrder) {
  Harness h;
  auto out = h.call("app_about");
  ASSERT_TRUE(out.resolved);
  auto doc = nlohmann::ordered_json::parse(out.text);
  ASSERT_EQ(doc["ok"], true);
  const auto& data = doc["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "commit", "website"}));
  EXPECT_EQ(data["name"], "VYR Mail");
  EXPECT_EQ(data["version"], "0.3.0");
  std::string commit = data["commit"];
  EXPECT_EQ(commit.size(), 7u);
  EXPECT_TRUE(std::all_of(commit.begin(), commit.end(), [](char c) { return std::isxdigit(c); })) << commit;
  EXPECT_TRUE(out.text.starts_with(R"({"ok":true,"data":{"name":"VYR Mail","version":"0.3.0","commit":")"));
}

// ---- modes -----------------------------------------------------------------------------------

TEST(Dispatcher, AsynchronousRejectionArrivesAfterInvokeHandlerReturned) {
  Managed h;
  Answer answer;
  EXPECT_TRUE(h.dispatcher.invoke_handler("mail_list", {InvokePayload::Kind::Json, "{}"}, answer.resolver()));
  EXPECT_EQ(answer.count, 0);
  EXPECT_EQ(h.tasks.pending(), 1u);
  h.tasks.run_all();
  ASSERT_EQ(answer.count, 1);
  EXPECT_FALSE(answer.outcome.resolved);
  EXPECT_EQ(answer.outcome.text, missing("accountId", "mail_list"));
}

TEST(Dispatcher, SynchronousCommandResolvesBeforeReturningEvenWithoutArguments) {
  Managed h;
  Answer answer;
  // A query without a searchable word answers at once, without the store.
  EXPECT_TRUE(h.dispatcher.invoke_handler("ai_search", {InvokePayload::Kind::Json, R"({"query":"  "})"},
                                          answer.resolver()));
  ASSERT_EQ(answer.count, 1);
  EXPECT_EQ(answer.outcome.text, R"({"ok":true,"data":[]})");
  EXPECT_EQ(h.tasks.pending(), 0u);
}

TEST(Dispatcher, AsynchronousCommandsRunOnTheSharedRuntimeByDefault) {
  Dispatcher d;
  d.manage(std::make_shared<AppState>());
  std::thread::id body_thread;
  ASSERT_TRUE(d.register_body("folder_list", [&](CommandArgs&& args, Responder r) {
    body_thread = std::this_thread::get_id();
    r.resolve(CommandResponse::success(args.text("accountId")));
  }));
  Answer ok, rejected;
  EXPECT_TRUE(d.invoke_handler("folder_list", {InvokePayload::Kind::Json, R"({"accountId":"a1"})"}, ok.resolver()));
  EXPECT_TRUE(d.invoke_handler("folder_list", {InvokePayload::Kind::Json, R"({"accountId":1})"}, rejected.resolver()));
  ASSERT_TRUE(ok.wait());
  ASSERT_TRUE(rejected.wait());
  EXPECT_EQ(ok.outcome.text, R"({"ok":true,"data":"a1"})");
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(rejected.outcome.text, invalid("accountId", "folder_list", "invalid type: integer `1`, expected a string"));
}

TEST(Dispatcher, ManyConcurrentAsyncCallsAreEachAnsweredExactlyOnce) {
  std::vector<std::thread> workers;
  Dispatcher d([&](std::function<void()> task) { workers.emplace_back(std::move(task)); });
  d.manage(std::make_shared<AppState>());
  constexpr int kCalls = 64;
  std::vector<Answer> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    std::string payload = i % 2 ? R"({"accountId":"a","folderId":"f","offset":0,"limit":50})" : "{}";
    EXPECT_TRUE(d.invoke_handler("mail_list", {InvokePayload::Kind::Json, payload}, answers[i].resolver()));
  }
  for (auto& t : workers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(answers[i].count, 1);
    EXPECT_EQ(answers[i].outcome.resolved, i % 2 == 1);
  }
}

// ---- managed states --------------------------------------------------------------------------

TEST(Dispatcher, MissingManagedStateRejectsWithItsFieldName) {
  Harness h;
  struct Case {
    std::string_view command;
    std::string_view field;
  } cases[] = {{"gmail_ai_consent_status", "state"},
               {"mail_list", "state"},
               {"center_auth_start", "runtime"},
               {"update_cancel", "service"}};
  for (const auto& c : cases) {
    auto out = h.call(c.command, R"({"accountId":"a","folderId":"f","offset":0,"limit":1,"origin":"o"})");
    EXPECT_FALSE(out.resolved) << c.command;
    EXPECT_EQ(out.text, "state not managed for field `" + std::string(c.field) + "` on command `" +
                            std::string(c.command) + "`. You must call `.manage()` before using this command");
  }
}

TEST(Dispatcher, CommandsWithoutStatesAnswerWithoutAppState) {
  Harness h;  // nothing managed
  const std::string progress =
      R"({"ok":true,"data":{"jobId":0,"done":0,"total":0,"running":false,"cancelled":false,"lastError":""}})";
  EXPECT_EQ(h.call("ai_rebuild_progress").text, progress);
  EXPECT_EQ(h.call("ai_rebuild_cancel").text, progress);
  // A Gmail address with a plain password is refused before any connection is opened.
  std::string gmail = kAccount;
  gmail.replace(gmail.find("a@example.org"), 13, "a@gmail.com");
  std::string args = R"({"cfg":)" + gmail + R"(,"password":"p"})";
  const std::string refused =
      R"({"ok":false,"error":{"code":"GMAIL_NOT_SUPPORTED","message":"当前版本暂不支持 Gmail，请使用其他邮箱。"}})";
  EXPECT_EQ(h.call("account_check", args).text, refused);
  EXPECT_EQ(h.call("test_account", args).text, refused);
}

TEST(Dispatcher, StateIsCheckedBeforeArguments) {
  Harness h;
  auto out = h.call("mail_list", "{}");
  EXPECT_EQ(out.text, state_not_managed_text("state", "mail_list"));
}

// ---- argument reading ------------------------------------------------------------------------

struct ArgCase {
  const char* command;
  const char* payload;
  std::string rejection;  // empty: the call passes the reader (the slot answers)
};

TEST(ArgumentReader, RejectionsAndAcceptancesFollowTheTable) {
  Managed h;
  const std::string kAccountArg = std::string(R"({"cfg":)") + kAccount + "}";
  const ArgCase cases[] = {
      // Kinds and ranges.
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":0,"limit":"50"})",
       invalid("limit", "mail_list", R"(invalid type: string "50", expected u32)")},
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":0})", missing("limit", "mail_list")},
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":-1,"limit":5})",
       invalid("offset", "mail_list", "invalid value: integer `-1`, expected u32")},
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":4294967296,"limit":5})",
       invalid("offset", "mail_list", "invalid value: integer `4294967296`, expected u32")},
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":4294967295,"limit":0})", ""},
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":1.5,"limit":5})",
       invalid("offset", "mail_list", "invalid type: floating point `1.5`, expected u32")},
      {"mail_list", R"({"accountId":"a","folderId":"f","offset":2.0,"limit":5})",
       invalid("offset", "mail_list", "invalid type: floating point `2.0`, expected u32")},
      {"mail_list", R"({"accountId":null,"folderId":"f","offset":0,"limit":5})",
       invalid("accountId", "mail_list", "invalid type: null, expected a string")},
      {"mail_list", R"({"accountId":7,"folderId":"f","offset":0,"limit":5})",
       invalid("accountId", "mail_list", "invalid type: integer `7`, expected a string")},
      // The first failing key in reading order wins, whatever the payload's member order.
      {"mail_list", R"({"limit":"x","offset":"y"})", missing("accountId", "mail_list")},
      {"mail_list", R"({"limit":"x","offset":-3,"folderId":"f","accountId":"a"})",
       invalid("offset", "mail_list", "invalid value: integer `-3`, expected u32")},
      // A payload that is not an object has no keys.
      {"mail_list", R"([1,2,3])", missing("accountId", "mail_list")},
      {"mail_list", R"("accountId")", missing("accountId", "mail_list")},
      // Optional booleans: null or missing is absent; the list is required.
      {"mail_mark", R"({"messageIds":["m"],"seen":null})", ""},
      {"mail_mark", R"({"messageIds":[]})", ""},
      {"mail_mark", R"({"seen":true})", missing("messageIds", "mail_mark")},
      {"mail_mark", R"({"messageIds":null})", invalid("messageIds", "mail_mark", "invalid type: null, expected a sequence")},
      {"mail_mark", R"({"messageIds":["a",1]})",
       invalid("messageIds", "mail_mark", "invalid type: integer `1`, expected a string")},
      {"mail_mark", R"({"messageIds":["a"],"flagged":"yes"})",
       invalid("flagged", "mail_mark", R"(invalid type: string "yes", expected a boolean)")},
      // Keys are exact camelCase.
      {"account_delete", R"({"Id":"a"})", missing("id", "account_delete")},
      {"compose_attachment_remove", R"({"accountId":"a","attachmentId":"x"})", missing("id", "compose_attachment_remove")},
      {"ai_classify_correct", R"({"messageId":"m","class":"important"})", missing("fromAddr", "ai_classify_correct")},
      {"ai_classify_correct", R"({"messageId":"m","fromAddr":"f","class":"spam"})",
       invalid("class", "ai_classify_correct",
               "unknown variant `spam`, expected one of `important`, `notification`, `newsletter`, `promotion`")},
      // Optional texts and integers of ai_event_save.
      {"ai_event_save", R"({"title":"t","startAt":-5,"location":""})", ""},
      {"ai_event_save", R"({"id":null,"title":"t","startAt":1,"endAt":null,"location":"x","remindMinutes":null})", ""},
      {"ai_event_save", R"({"title":"t","startAt":1})", missing("location", "ai_event_save")},
      {"ai_event_save", R"({"title":"t","startAt":9223372036854775808,"location":""})",
       invalid("startAt", "ai_event_save", "invalid value: integer `9223372036854775808`, expected i64")},
      // Inline enumerations.
      {"mail_move", R"({"messageIds":["m"],"destination":"trash"})", ""},
      {"mail_move", R"({"messageIds":["m"],"destination":{"inbox":null}})", ""},
      {"mail_move", R"({"messageIds":["m"],"destination":"Trash"})",
       invalid("destination", "mail_move", "unknown variant `Trash`, expected `trash` or `inbox`")},
      {"mail_move", R"({"messageIds":["m"],"destination":1})",
       invalid("destination", "mail_move", "invalid type: integer `1`, expected enum MoveDestination")},
      {"ai_commitment_action", R"({"id":"c","action":"toSchedule"})", ""},
      // Records: object form, array form, optional record.
      {"gmail_ai_consent_set", R"({"accountId":"a","consent":null})", ""},
      {"gmail_ai_consent_set", R"({"accountId":"a"})", ""},
      {"gmail_ai_consent_set", R"({"accountId":"a","consent":{"assistant":{"providerId":"p","modelId":"m","baseUrl":"b","format":"f"}}})",
       invalid("consent", "gmail_ai_consent_set", "missing field `summarizer`")},
      {"gmail_ai_consent_set", R"({"accountId":"a","consent":"yes"})",
       invalid("consent", "gmail_ai_consent_set", R"(invalid type: string "yes", expected struct AiConfig)")},
      {"ai_settings_set_glossary", R"({"terms":[["a","b"],{"source":"c","target":"d","x":1}]})", ""},
      {"ai_settings_set_glossary", R"({"terms":[["a"]]})",
       invalid("terms", "ai_settings_set_glossary", "invalid length 1, expected struct GlossaryTerm with 2 elements")},
      {"ai_settings_set_glossary", R"({"terms":[{"source":"a"}]})",
       invalid("terms", "ai_settings_set_glossary", "missing field `target`")},
      {"network_settings_save", R"({"settings":{}})", invalid("settings", "network_settings_save", "missing field `proxyUrl`")},
      // AccountConfig: defaults, ranges, enumerations, array form.
      {"account_update", kAccountArg.c_str(), ""},
      {"account_update",
       R"({"cfg":{"id":"a","displayName":"A","email":"e","imapHost":"h","imapPort":993,"imapTls":"ssl","smtpHost":"s","smtpPort":465,"smtpTls":"ssl","authMethod":"gmailAppPassword","colorIndex":0,"disabled":true}})",
       ""},
      {"account_update",
       R"({"cfg":{"id":"a","displayName":"A","email":"e","imapHost":"h","imapPort":65536,"imapTls":"ssl","smtpHost":"s","smtpPort":465,"smtpTls":"ssl","authMethod":"password","colorIndex":0,"disabled":true}})",
       invalid("cfg", "account_update", "invalid value: integer `65536`, expected u16")},
      {"account_update",
       R"({"cfg":{"id":"a","displayName":"A","email":"e","imapHost":"h","imapPort":1,"imapTls":"SSL","smtpHost":"s","smtpPort":465,"smtpTls":"ssl","authMethod":"password","colorIndex":0,"disabled":true}})",
       invalid("cfg", "account_update", "unknown variant `SSL`, expected `ssl` or `startTls`")},
      {"account_update",
       R"({"cfg":{"id":"a","displayName":"A","email":"e","imapHost":"h","imapPort":1,"imapTls":"ssl","smtpHost":"s","smtpPort":465,"smtpTls":"ssl","authMethod":"password","colorIndex":256,"disabled":true}})",
       invalid("cfg", "account_update", "invalid value: integer `256`, expected u8")},
      {"account_update", R"({"cfg":{"id":"a","displayName":"A"}})", invalid("cfg", "account_update", "missing field `email`")},
      {"account_update",
       R"({"cfg":["a","A","e","h",993,"ssl","s",587,"startTls","system",false,"oAuth2",["gmail","cid",["s1"]],1,null,false]})",
       ""},
      {"account_update", R"({"cfg":["a","A","e"]})",
       invalid("cfg", "account_update", "invalid length 3, expected struct AccountConfig with 16 elements")},
      {"account_update",
       R"({"cfg":{"id":"a","displayName":"A","email":"e","imapHost":"h","imapPort":1,"imapTls":"ssl","smtpHost":"s","smtpPort":2,"smtpTls":"ssl","authMethod":"oAuth2","oauth":{"provider":"yahoo","clientId":"c","scopes":[]},"colorIndex":0,"disabled":false}})",
       invalid("cfg", "account_update", "unknown variant `yahoo`, expected `gmail` or `microsoft`")},
      // Tagged and closed records.
      {"ai_text_transform", R"({"req":{"op":"polish","text":"x"},"scope":{"kind":"reader","messageId":"m"}})", ""},
      {"ai_text_transform", R"({"req":{"op":"shout","text":"x"},"scope":{"kind":"reader","messageId":"m"}})",
       invalid("req", "ai_text_transform",
               "unknown variant `shout`, expected one of `rewriteFormal`, `rewriteFriendly`, `rewriteConcise`, `polish`, `translate`")},
      {"ai_text_transform", R"({"req":{"op":"polish","text":"x"},"scope":{"kind":"pane"}})",
       invalid("scope", "ai_text_transform", "unknown variant `pane`, expected `reader` or `composer`")},
      {"ai_text_transform", R"({"req":{"op":"polish","text":"x"},"scope":{"kind":"composer"}})",
       invalid("scope", "ai_text_transform", "missing field `accountId`")},
      {"ai_chat", R"({"request":{"accountId":"a","turn":{"sessionId":"s","operationId":"o","userMessage":"u"}}})", ""},
      {"ai_chat", R"({"request":{"accountId":"a","turn":{"sessionId":"s","operationId":"o","userMessage":"u","x":1}}})",
       invalid("request", "ai_chat", "unknown field `x`, expected one of `sessionId`, `operationId`, `userMessage`")},
      {"center_request", R"({"accountId":"a","request":{"method":"GET","path":"/m","query":{"page":"1"}}})", ""},
      {"center_request", R"({"accountId":"a","request":{"method":"get","path":"/m"}})",
       invalid("request", "center_request", "unknown variant `get`, expected one of `GET`, `POST`, `PATCH`")},
      {"center_request", R"({"accountId":"a","request":{"method":"GET","path":"/m","query":{"page":1}}})",
       invalid("request", "center_request", "invalid type: integer `1`, expected a string")},
      {"center_local_draft", R"({"accountId":"a","action":"list","value":{"any":[1,2]}})", ""},
      {"center_local_draft", R"({"accountId":"a","action":"purge"})",
       invalid("action", "center_local_draft", "unknown variant `purge`, expected one of `list`, `put`, `remove`")},
      {"ai_suggestions",
       R"({"digestMessageIds":[],"follow":[{"threadKey":"t","withAddr":"w","subject":"s","lastSentAt":-1}],"unsubscribe":[["f",2,"newsletter",true]]})",
       ""},
      {"ai_suggestions", R"({"digestMessageIds":[],"follow":[]})", missing("unsubscribe", "ai_suggestions")},
      {"ai_autonomy_set", R"({"cfg":{"whitelist":[{"value":"@x.org","domainRule":true}]}})", ""},
      {"ai_autonomy_set", R"({"cfg":{"level":"yolo","whitelist":[]}})",
       invalid("cfg", "ai_autonomy_set", "unknown variant `yolo`, expected one of `confirmAll`, `confirmSend`, `whitelistAuto`")},
      {"ai_secret_set", R"({"slot":"embedding","providerId":"p","secret":"s"})", ""},
      // A payload whose members repeat is not read.
      {"account_delete", R"({"id":"a","id":"b"})", "dup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto out = h.call(c.command, c.payload);
    if (c.rejection.empty()) {
      EXPECT_TRUE(out.resolved) << out.text;
    } else if (c.rejection == "dup") {
      EXPECT_FALSE(out.resolved);
      EXPECT_TRUE(out.text.starts_with("invalid args `id` for command `account_delete`: ")) << out.text;
    } else {
      EXPECT_FALSE(out.resolved);
      EXPECT_EQ(out.text, c.rejection);
    }
  }
}

TEST(ArgumentReader, HostileTextInPayloadsGivesValidUtf8Answers) {
  Managed h;
  auto valid_utf8 = [](const std::string& s) {
    try {
      (void)nlohmann::json(s).dump();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  const std::string payloads[] = {
      "{\"accountId\":\"a\",\"folderId\":\"f\",\"offset\":0,\"limit\":\"\xff\xfe\"}",
      "{\"accountId\":\"\xc3\"}",
      "{\"\xff\":1}",
      std::string(200, '[') + std::string(200, ']'),
      "{\"accountId\":\"" + std::string(1 << 16, 'x') + "\",\"folderId\":5}",
  };
  for (const auto& p : payloads) {
    auto out = h.call("mail_list", p);
    EXPECT_FALSE(out.resolved);
    EXPECT_TRUE(out.text.starts_with("invalid args `")) << out.text.substr(0, 200);
    EXPECT_TRUE(valid_utf8(out.text)) << out.text.substr(0, 200);
    EXPECT_LT(out.text.size(), 4096u);
  }
}

// A refusal echoes at most the first 40 characters of a value the page sent, with its length; the
// page's own size never reaches the refusal text.
TEST(ArgumentReader, EchoedTextsAreCutToAShortPrefix) {
  Managed h;
  const std::string big(10 * 1024 * 1024, 'x');
  std::string forty_e, forty_one_e;
  for (int i = 0; i < 40; ++i) forty_e += "é";
  forty_one_e = forty_e + "é";
  const std::string x40(40, 'x');
  auto payload = [](const std::string& limit) {
    json::Value p = json::Value::object();
    p["accountId"] = "a";
    p["folderId"] = "f";
    p["offset"] = 0;
    p["limit"] = limit;
    return p.dump();
  };
  struct Case {
    std::string command, payload, rejection;
  };
  const std::vector<Case> cases = {
      {"mail_list", payload(big),
       invalid("limit", "mail_list", "invalid type: string \"" + x40 + "…\" (10485760 bytes), expected u32")},
      {"mail_list", payload(x40), invalid("limit", "mail_list", "invalid type: string \"" + x40 + "\", expected u32")},
      {"mail_list", payload(x40 + "y"),
       invalid("limit", "mail_list", "invalid type: string \"" + x40 + "…\" (41 bytes), expected u32")},
      {"mail_list", payload(forty_e), invalid("limit", "mail_list", "invalid type: string \"" + forty_e + "\", expected u32")},
      {"mail_list", payload(forty_one_e),
       invalid("limit", "mail_list", "invalid type: string \"" + forty_e + "…\" (82 bytes), expected u32")},
      {"mail_move", R"({"messageIds":["m"],"destination":")" + big + "\"}",
       invalid("destination", "mail_move", "unknown variant `" + x40 + "…` (10485760 bytes), expected `trash` or `inbox`")},
      {"ai_text_transform", R"({"req":{"op":")" + big + R"(","text":"x"},"scope":{"kind":"reader","messageId":"m"}})",
       invalid("req", "ai_text_transform",
               "unknown variant `" + x40 + "…` (10485760 bytes), expected one of `rewriteFormal`, `rewriteFriendly`, "
               "`rewriteConcise`, `polish`, `translate`")},
      {"ai_chat",
       R"({"request":{"accountId":"a","turn":{"sessionId":"s","operationId":"o","userMessage":"u",")" + big + R"(":1}}})",
       invalid("request", "ai_chat",
               "unknown field `" + x40 + "…` (10485760 bytes), expected one of `sessionId`, `operationId`, `userMessage`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.rejection.substr(0, 120));
    auto out = h.call(c.command, c.payload);
    EXPECT_FALSE(out.resolved);
    EXPECT_EQ(out.text, c.rejection);
  }
}

// A payload that does not parse is refused on the argument whose member holds the fault; only a fault
// outside every argument's member falls back on the first argument.
TEST(ArgumentReader, UnreadablePayloadNamesTheArgumentThatFailed) {
  Managed h;
  struct Case {
    std::string payload, key;
  };
  const std::vector<Case> cases = {
      {R"({"accountId":"a","folderId":"f","offset":0,"limit":12a})", "limit"},
      {R"({"accountId":"a","folderId":"f","offset":[1,,2],"limit":1})", "offset"},
      {"{\"accountId\":\"a\",\"folderId\":\"f\xff\",\"offset\":0,\"limit\":1}", "folderId"},
      {std::string(R"({"accountId":"a","folderId":"f)") + '\0' + "\"}", "folderId"},
      {R"({"accountId":"a","folderId":"f","offset":0,"limit":)", "limit"},
      {R"({"accountId":"a","folderId":"f","offset":0,"limit":"1)", "limit"},
      {R"({"accountId":"a","folderId":{"x":[1,2,{"y":tru}]}})", "folderId"},
      {R"({"accountId":"a","folderId":"f","offset":0,"limit":1,})", "accountId"},  // between members
      {R"({"accountId":"a","junk":[1,}, "limit":1})", "accountId"},               // not an argument
      {R"({"accountId":"a","fol)", "accountId"},                                   // inside a key
      {R"(["a","f",0,)", "accountId"},                                             // no object
      {R"({"accountId":"a","limit":1,"limit":2})", "limit"},                        // a repeated member
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = h.call("mail_list", c.payload);
    EXPECT_FALSE(out.resolved);
    EXPECT_TRUE(out.text.starts_with("invalid args `" + c.key + "` for command `mail_list`: ")) << out.text;
  }
}

TEST(ArgumentReader, BytesPayloadIsRejectedOnTheFirstKey) {
  Managed h;
  Answer answer;
  h.dispatcher.invoke_handler("ai_voice_cancel", {InvokePayload::Kind::Bytes, "abc"}, answer.resolver());
  ASSERT_EQ(answer.count, 1);
  EXPECT_EQ(answer.outcome.text, invalid("id", "ai_voice_cancel",
                                         "command ai_voice_cancel expected a value for key id but the IPC call "
                                         "used a bytes payload"));
  // A command that reads no key accepts a bytes payload.
  Answer about;
  h.dispatcher.invoke_handler("ai_available", {InvokePayload::Kind::Bytes, "abc"}, about.resolver());
  h.tasks.run_all();
  about.wait();
  EXPECT_TRUE(about.outcome.text.starts_with(R"({"ok":true,"data":)")) << about.outcome.text;
}

TEST(ArgumentReader, BodyReceivesNormalisedArguments) {
  Managed h;
  CommandArgs seen;
  ASSERT_TRUE(h.dispatcher.register_body("ai_suggestions", [&](CommandArgs&& args, Responder r) {
    seen = std::move(args);
    r.resolve(CommandResponse::success(true));
  }));
  auto out = h.call("ai_suggestions",
                    R"({"digestMessageIds":["d"],"follow":[],"unsubscribe":[["f",2,"newsletter",true]],"extra":1})");
  EXPECT_EQ(out.text, R"({"ok":true,"data":true})");
  EXPECT_EQ(seen.command, "ai_suggestions");
  EXPECT_EQ(seen.texts("digestMessageIds"), std::vector<std::string>{"d"});
  EXPECT_FALSE(seen.has("extra"));
  ASSERT_NE(seen.value("unsubscribe"), nullptr);
  EXPECT_EQ(*seen.value("unsubscribe"),
            json::Value::parse(R"([{"fromAddr":"f","unread":2,"class":"newsletter","hasUnsubscribe":true}])"));
  EXPECT_NE(seen.state, nullptr);
}

// ---- bodies and responders --------------------------------------------------------------------

TEST(Dispatcher, RegisteredBodyReplacesTheFirstAndUnknownNamesAreRefused) {
  Managed h;
  EXPECT_FALSE(h.dispatcher.register_body("no_such_command", [](CommandArgs&&, Responder) {}));
  ASSERT_TRUE(h.dispatcher.register_body("ai_event_delete", [](CommandArgs&& args, Responder r) {
    r.resolve(CommandResponse::success(args.text("id") == "d1"));
  }));
  EXPECT_EQ(h.call("ai_event_delete", R"({"id":"d1"})").text, R"({"ok":true,"data":true})");
}

TEST(Dispatcher, ABodyThatNeverAnswersStillResolvesTheCallOnce) {
  Managed h;
  ASSERT_TRUE(h.dispatcher.register_body("ai_voice_cancel", [](CommandArgs&&, Responder) {}));
  ASSERT_TRUE(h.dispatcher.register_body("ai_search", [](CommandArgs&&, Responder) { throw std::runtime_error("x"); }));
  for (const char* cmd : {"ai_voice_cancel", "ai_search"}) {
    Answer answer;
    h.dispatcher.invoke_handler(cmd, {InvokePayload::Kind::Json, R"({"id":"v","query":"q"})"}, answer.resolver());
    ASSERT_EQ(answer.count, 1) << cmd;
    EXPECT_TRUE(answer.outcome.resolved);
    EXPECT_EQ(answer.outcome.text,
              R"({"ok":false,"error":{"code":"INTERNAL","message":"command ended without an answer"}})");
  }
}

}  // namespace
}  // namespace vyr
