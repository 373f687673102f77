// Response parsing, command texts, mailbox names, roles, header matching and error mapping.
#include <gtest/gtest.h>

#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/operations.hpp"
#include "libs/mail-imap/protocol/parser.hpp"

namespace vyr::imap {
namespace {

// Uses EXPECT rather than ASSERT, so a parse failure is reported with the input; std::get then
// throws if the response is not untagged.
Untagged untagged(std::string_view unit) {
  auto r = parse_response(unit);
  EXPECT_TRUE(r.has_value()) << unit;
  return std::get<Untagged>(*r);
}

TEST(ImapParser, FetchWithLiteralBodyFlagsAndUid) {
  // The body holds parentheses and an unbalanced quote to show the literal is taken by its byte
  // count, here {44}, not by scanning for a closing bracket.
  std::string body = "Subject: x\r\n\r\nline with ) and ( and \"quote\r\n";
  std::string unit = "* 12 FETCH (UID 345 FLAGS (\\Seen $Forwarded) BODY[] {" + std::to_string(body.size()) + "}\r\n" +
                     body + ")\r\n";
  auto u = untagged(unit);
  auto& f = std::get<FetchData>(u);
  EXPECT_EQ(f.seq, 12u);
  EXPECT_FALSE(f.malformed);
  EXPECT_EQ(f.uid(), 345u);
  ASSERT_TRUE(f.flags().has_value());
  EXPECT_EQ(*f.flags(), (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  const FetchItem* b = f.find("BODY[]");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->value.str, body);
}

TEST(ImapParser, HeaderFieldsSectionKeepsItsName) {
  auto u = untagged(
      "* 3 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID X-VYR-MSGID)] {21}\r\nMessage-ID: <a@b>\r\n\r\n)\r\n");
  auto& f = std::get<FetchData>(u);
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[1].name, "BODY[HEADER.FIELDS (MESSAGE-ID X-VYR-MSGID)]");
  EXPECT_EQ(f.items[1].value.str, "Message-ID: <a@b>\r\n\r\n");
}

TEST(ImapParser, MalformedFetchIsMarkedNotFatal) {
  // Truncated UID, unclosed flag list, missing parenthesis, unclosed section, and a literal
  // announcing 99 bytes with 3 present; each still parses, with the FETCH flagged as malformed
  // rather than failing the response.
  for (std::string_view unit : {"* 1 FETCH (UID\r\n", "* 1 FETCH (FLAGS (\\Seen\r\n", "* 1 FETCH UID 3\r\n",
                                "* 1 FETCH (BODY[ {3}\r\nabc)\r\n", "* 1 FETCH (BODY[] {99}\r\nabc)\r\n"}) {
    auto r = parse_response(unit);
    ASSERT_TRUE(r.has_value()) << unit;
    EXPECT_TRUE(std::get<FetchData>(std::get<Untagged>(*r)).malformed) << unit;
  }
}

TEST(ImapParser, ListStatusSearchCapabilityAndCodes) {
  auto l = std::get<ListData>(untagged("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n"));
  EXPECT_EQ(l.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(l.delimiter, "/");
  EXPECT_EQ(l.name, "Sent Items");
  // NIL as delimiter gives no delimiter, and a {5} literal name carries a quote and a space
  // unescaped.
  auto l2 = std::get<ListData>(untagged("* LIST (\\Noselect) NIL {5}\r\nA\"b c\r\n"));
  EXPECT_FALSE(l2.delimiter.has_value());
  EXPECT_EQ(l2.name, "A\"b c");

  auto st = std::get<StatusData>(untagged("* STATUS \"INBOX\" (UIDVALIDITY 77 UIDNEXT 5)\r\n"));
  EXPECT_EQ(st.items.at("UIDVALIDITY"), 77u);
  EXPECT_EQ(st.items.at("UIDNEXT"), 5u);

  // The trailing MODSEQ group is not taken as an id, and a bare SEARCH gives an empty list.
  auto se = std::get<SearchData>(untagged("* SEARCH 4 9 12 (MODSEQ 55)\r\n"));
  EXPECT_EQ(se.ids, (std::vector<std::uint32_t>{4, 9, 12}));
  EXPECT_TRUE(std::get<SearchData>(untagged("* SEARCH\r\n")).ids.empty());

  auto cap = std::get<CapabilityData>(untagged("* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n"));
  EXPECT_EQ(cap.caps, (std::vector<std::string>{"IMAP4rev1", "IDLE", "AUTH=PLAIN"}));

  // A bracketed response code is split into its name, its arguments and the remaining text.
  auto ok = std::get<StatusResponse>(untagged("* OK [UIDVALIDITY 1700000000] UIDs valid\r\n"));
  EXPECT_EQ(ok.text.code, "UIDVALIDITY");
  EXPECT_EQ(ok.text.code_args, "1700000000");
  EXPECT_EQ(ok.text.text, "UIDs valid");

  auto tagged = parse_response("a7 NO [UNAVAILABLE] Temporary failure\r\n");
  ASSERT_TRUE(tagged.has_value());
  auto& t = std::get<Tagged>(*tagged);
  EXPECT_EQ(t.status, Status::No);
  EXPECT_EQ(t.text.code, "UNAVAILABLE");
  EXPECT_EQ(t.text.text, "Temporary failure");
}

TEST(ImapParser, ListNameMustBeUtf8) {
  // Byte 0xFF never occurs in UTF-8, so the whole response is rejected, not just marked malformed.
  auto r = parse_response("* LIST () \"/\" \"bad\xff\"\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Unable to parse data as UTF-8 text");
}

TEST(ImapParser, LiteralSizeBounds) {
  // The outer result fails only on a size over the limit; the inner optional is empty when the
  // line does not end in a numeric literal. The {3+} form is also read.
  EXPECT_EQ(*literal_size_at_end("* 1 FETCH (BODY[] {12}\r\n"), std::optional<std::size_t>(12));
  EXPECT_EQ(*literal_size_at_end("a1 LOGIN {3+}\r\n"), std::optional<std::size_t>(3));
  EXPECT_EQ(*literal_size_at_end("* OK {no}\r\n"), std::nullopt);
  EXPECT_EQ(*literal_size_at_end("* OK done\r\n"), std::nullopt);
  auto huge = literal_size_at_end("* 1 FETCH (BODY[] {999999999999}\r\n");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, ImapErrorKind::TooLarge);
  // One past kMaxLiteralBytes is already rejected.
  EXPECT_FALSE(literal_size_at_end("* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralBytes + 1) + "}\r\n").has_value());
}

TEST(ImapCommandText, QuotingUidSetsFlagsAndMove) {
  // Backslash and double quote are escaped with a backslash; the empty string becomes two quotes.
  EXPECT_EQ(*quote_imap_string("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(*quote_imap_string(""), "\"\"");
  auto lf = quote_imap_string("x\ny");
  // CR and LF cannot be quoted at all, and the error names the character in escaped form.
  ASSERT_FALSE(lf.has_value());
  EXPECT_EQ(lf.error().display(), "Invalid character in input: '\\n'");
  EXPECT_EQ(quote_imap_string("x\r").error().display(), "Invalid character in input: '\\r'");

  // UIDs are joined in the order given, keeping duplicates, with no sorting or ranges.
  EXPECT_EQ(uid_set_text({5, 3, 5}), "5,3,5");
  EXPECT_EQ(uid_set_text({}), "");

  // The first three fields map to \Seen, \Flagged and \Deleted in that order; the fourth never
  // adds text.
  struct Case { MessageFlags flags; const char* text; } cases[] = {
      {{false, true, false, false}, "\\Flagged"},
      {{true, false, true, false}, "\\Seen \\Deleted"},
      {{false, false, false, true}, ""},
      {{true, true, false, true}, "\\Seen \\Flagged"},
      {{false, false, false, false}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flags_to_imap(c.flags), c.text);

  // The mailbox goes through the same quoting, so a CR in it fails the whole command.
  EXPECT_EQ(*uid_move_command("1,2", "Deleted \"Old\""), "UID MOVE 1,2 \"Deleted \\\"Old\\\"\"");
  EXPECT_FALSE(uid_move_command("1", "a\rb").has_value());
}

TEST(ImapFolders, ModifiedUtf7DisplayNames) {
  // "&-" is a literal ampersand, an ampersand with no valid run stays as is, and a run that cannot
  // be decoded is kept as its text without the & and -.
  struct Case { const char* in; const char* out; } cases[] = {
      {"INBOX", "INBOX"},
      {"&ZeVnLIqe-", "\u65E5\u672C\u8A9E"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"A&B", "A&B"},
      {"&Jjo!-", "Jjo!"},
      {"Sent/&U,BTFw-", "Sent/\u53F0\u5317"},
      {"&2D3eAA-", "\U0001F600"},  // surrogate pair
      {"&2D0-", "2D0"},            // lone high surrogate: the run itself
  };
  for (const auto& c : cases) EXPECT_EQ(decode_mailbox_name(c.in), c.out) << c.in;
}

TEST(ImapFolders, RolesFromAttributes) {
  // Both \Trash and \Deleted give Trash; attributes with no special use give no role.
  struct Case { const char* attrs; std::optional<SpecialUse> role; } cases[] = {
      {"\\hasnochildren \\sent", SpecialUse::Sent},
      {"\\hasnochildren \\trash", SpecialUse::Trash},
      {"\\drafts", SpecialUse::Drafts},
      {"\\deleted", SpecialUse::Trash},
      {"\\junk", SpecialUse::Junk},
      {"\\archive", SpecialUse::Archive},
      {"\\noselect", std::nullopt},
      {"\\hasnochildren", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_folder_role(c.attrs), c.role) << c.attrs;
}

TEST(ImapFetch, FlagMappingIgnoresAnsweredRecentAndKeywords) {
  // Only \Seen, \Flagged, \Deleted and \Draft set flags, and a lowercase \flagged still maps.
  EXPECT_EQ(flags_from_list({"\\Answered", "\\Recent", "$Label1"}), MessageFlags{});
  EXPECT_EQ(flags_from_list({"\\Seen", "\\flagged", "\\Deleted", "\\Draft"}), (MessageFlags{true, true, true, true}));
}

// Server bytes handed out in chunks of a fixed size; writes are accepted and dropped.
class ChunkedStream final : public Stream {
 public:
  ChunkedStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  // Hands out at most chunk_ bytes per call, and 0 once the data is exhausted.
  std::expected<std::size_t, IoError> read_some(char* buf, std::size_t n) override {
    std::size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  // Writes succeed and are dropped, so the client's command tags must match the canned a1 and a2
  // replies.
  std::expected<void, IoError> write_all(std::string_view) override { return {}; }
  int fd() const override { return -1; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Message bodies arrive whole and byte for byte however the reads split them: across the "{N}"
// line, inside the literal, and with bytes in the literal that look like protocol (a closing
// bracket, a literal announcement, a response line).
TEST(ImapFetch, LiteralBodiesSurviveAnySplitOfTheReads) {
  std::string big(40000, 'b');
  // Plants text that looks like a closing bracket, a literal announcement and a new FETCH response
  // 100 bytes into the big body.
  big.replace(100, 30, "] {12}\r\n* 9 FETCH (UID 9)\r\n");
  const std::vector<std::string> bodies = {"Subject: one\r\n\r\n)\r\n", big, ""};
  // Canned replies to the selection (tag a1) come first, then one FETCH per body with FLAGS after
  // the literal, then the a2 completion; the empty body is announced as {0}.
  std::string server = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na1 OK [READ-WRITE] done\r\n";
  for (std::size_t i = 0; i < bodies.size(); ++i)
    server += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(i + 1) + " BODY[] {" +
              std::to_string(bodies[i].size()) + "}\r\n" + bodies[i] + " FLAGS (\\Seen))\r\n";
  server += "a2 OK done\r\n";
  // Chunks of 1 and 7 bytes split the {N} line and the literal at many points; 1 MiB delivers the
  // whole script in a single read.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    ImapClient client(std::make_unique<ChunkedStream>(server, chunk));
    FolderRecord inbox;
    inbox.path = "INBOX";
    auto r = fetch_messages_on(client, inbox, 1, 3);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ((*r)[i].uid, i + 1);
      EXPECT_EQ((*r)[i].raw, bodies[i]);
      EXPECT_TRUE((*r)[i].flags.seen);
    }
    // Nothing may be left buffered after the a2 completion.
    EXPECT_EQ(client.buffered(), 0u);
  }
}

TEST(ImapFetch, DeliveryHeadersMatchExactly) {
  // Values are trimmed of surrounding spaces and MSGID angle brackets are dropped; only the header
  // block before the first blank line is searched.
  struct Case { const char* block; const char* wanted; bool match; } cases[] = {
      {"X-VYR-MSGID: <m-1>\r\n\r\n", "m-1", true},
      {"X-VYR-Delivery-ID:   d-1  \r\n\r\n", "d-1", true},
      {"x-vyr-delivery-id: D-1\r\n\r\n", "d-1", false},
      {"X-VYR-MSGID: <m-\r\n 1>\r\n\r\n", "m-1", true},  // folded value joined without a space
      {"X-VYR-Delivery-ID: other\r\n\r\nX-VYR-Delivery-ID: d-1\r\n", "d-1", false},  // after the blank line
      {"Message-ID: <m-1>\r\n\r\n", "m-1", false},  // the Message-ID is the parser's job
  };
  for (const auto& c : cases) EXPECT_EQ(header_block_has_delivery_id(c.block, c.wanted), c.match) << c.block;
}

TEST(ImapFetch, MessageIdReader) {
  // The header name matches in any case, a folded value is read from its continuation line, and
  // the angle brackets are dropped.
  EXPECT_EQ(default_message_id_reader("Message-ID: <abc@host>\r\n\r\n"), "abc@host");
  EXPECT_EQ(default_message_id_reader("message-id:\r\n <abc@host>\r\n\r\n"), "abc@host");
  EXPECT_EQ(default_message_id_reader("Subject: x\r\n\r\n"), std::nullopt);
}

TEST(ImapChanges, MoveRequestChecks) {
  FolderRecord inbox;
  inbox.account_id = "a";
  inbox.path = "INBOX";
  FolderRecord trash = inbox;
  trash.path = "Trash";
  FolderRecord other = trash;
  other.account_id = "b";
  FolderRecord ctl = trash;
  ctl.path = "Tr\x01sh";
  FolderRecord c1 = trash;
  c1.path = "Tr\xC2\x85sh";  // U+0085
  // Rejected cases: no UIDs, a UID of zero, another account, the source folder itself, and a C0 or
  // C1 control character in the path.
  struct Case { FolderRecord dst; std::vector<std::uint32_t> uids; bool ok; } cases[] = {
      {trash, {5, 6}, true}, {trash, {}, false}, {trash, {5, 0}, false}, {other, {5}, false},
      {inbox, {5}, false},   {ctl, {5}, false},  {c1, {5}, false},
  };
  for (const auto& c : cases) {
    auto r = check_move_request(inbox, c.dst, c.uids);
    EXPECT_EQ(r.has_value(), c.ok) << c.dst.path;
    if (!r) {
      EXPECT_EQ(r.error().kind(), MailErrorKind::InvalidArgument);
      // Every rejection has the same kind and text, whichever check failed.
      EXPECT_EQ(r.error().text(), "Invalid message move");
    }
  }
}

TEST(ImapErrorMapping, IoImapAndTlsTexts) {
  // Texts are lowercased and prefixed by category. Refused and unresolved hosts give
  // HOST_UNREACHABLE, the timed-out flag gives TIMEOUT, and other I/O errors stay plain NETWORK.
  struct Case { MailError got; MailErrorKind kind; std::string text; MailErrorCode code; } cases[] = {
      {map_io_error({"Connection refused (os error 111)", false}), MailErrorKind::Network,
       "host unreachable: connection refused (os error 111)", MailErrorCode::HOST_UNREACHABLE},
      {map_io_error({"operation timed out", true}), MailErrorKind::Network, "timeout: operation timed out",
       MailErrorCode::TIMEOUT},
      {map_io_error({"failed to lookup address information: Name or service not known", false}),
       MailErrorKind::Network, "host unreachable: failed to lookup address information: name or service not known",
       MailErrorCode::HOST_UNREACHABLE},
      {map_io_error({"Broken pipe (os error 32)", false}), MailErrorKind::Network, "broken pipe (os error 32)",
       MailErrorCode::NETWORK},
      {map_imap_error(ImapError::no("[AUTHENTICATIONFAILED] Authentication failed.")), MailErrorKind::Auth,
       "no response: [authenticationfailed] authentication failed.", MailErrorCode::AUTH_FAILED},
      {map_imap_error(ImapError::no("Unauthorized")), MailErrorKind::Auth, "no response: unauthorized",
       MailErrorCode::AUTH_FAILED},
      {map_imap_error(ImapError::bad("")), MailErrorKind::Protocol, "bad response: no explanation given",
       MailErrorCode::PROTOCOL_ERROR},
      {map_imap_error(ImapError::of(ImapErrorKind::ConnectionLost)), MailErrorKind::Protocol, "connection lost",
       MailErrorCode::PROTOCOL_ERROR},
      {map_imap_error(ImapError::no("Mailbox doesn't exist: Nope")), MailErrorKind::Protocol,
       "no response: mailbox doesn't exist: nope", MailErrorCode::PROTOCOL_ERROR},
      {map_imap_error(ImapError::no("STARTTLS first")), MailErrorKind::Tls, "no response: starttls first",
       MailErrorCode::TLS_HANDSHAKE_FAILED},
      {map_imap_error(ImapError::of(ImapErrorKind::Append)), MailErrorKind::Protocol, "could not append mail to mailbox",
       MailErrorCode::PROTOCOL_ERROR},
      // A temporary refusal, even of a login, asks for a retry rather than new credentials.
      {map_imap_error(ImapError::no("Temporary authentication failure.", "UNAVAILABLE")), MailErrorKind::Network,
       "server temporarily unavailable: no response: temporary authentication failure.", MailErrorCode::NETWORK},
      {map_tls_error("certificate verify failed"), MailErrorKind::Tls, "handshake failed: certificate verify failed",
       MailErrorCode::TLS_HANDSHAKE_FAILED},
      {map_tls_error("Bad record MAC"), MailErrorKind::Network, "tls: bad record mac", MailErrorCode::NETWORK},
      {map_tls_handshake_error({true, false, "x"}), MailErrorKind::Network, "timeout: tls handshake blocked",
       MailErrorCode::TIMEOUT},
      {map_starttls_error(ImapError::of(ImapErrorKind::HandshakeInterrupted)), MailErrorKind::Tls,
       "starttls failed: the handshake process was interrupted", MailErrorCode::TLS_HANDSHAKE_FAILED},
  };
  // Kind and code are each checked separately from the text, so a wrong category is reported even
  // when the wording matches.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind(), c.kind) << c.text;
    EXPECT_EQ(c.got.text(), c.text);
    EXPECT_EQ(c.got.code(), c.code) << c.text;
  }
}

}  // namespace
}  // namespace vyr::imap
