// Address lists, the envelope and Bcc removal, DATA transparency, SMTP replies, DNS-over-HTTPS
// answers, dates and the transfer-encoding choice.
#include <gtest/gtest.h>

#include "libs/mail-smtp/address_list.hpp"
#include "libs/mail-smtp/envelope.hpp"
#include "libs/mail-smtp/gmail_dns.hpp"
#include "libs/mail-smtp/mime_encode.hpp"
#include "libs/mail-smtp/smtp_client.hpp"
#include "libs/mail-smtp/smtp_reply.hpp"

namespace vyr::smtp {
namespace {

using Names = std::vector<std::pair<std::string, std::string>>;  // name ("" = none), address

Names names_of(const std::vector<Mailbox>& list) {
  Names out;
  for (const auto& m : list) out.emplace_back(m.name.value_or(""), m.address);
  return out;
}

TEST(AddressList, AcceptedForms) {
  struct Case {
    std::string text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"a@x.org", {{"", "a@x.org"}}},
      {"Ann <a@x.org>", {{"Ann", "a@x.org"}}},
      {"a@x.org;b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},
      {"a@x.org\xEF\xBC\x8C" "b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},      // full-width comma
      {"a@x.org\xEF\xBC\x9B" " b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},     // full-width semicolon
      {"\"Doe; John, Jr\" <j@x.org>, b@y.org", {{"Doe; John, Jr", "j@x.org"}, {"", "b@y.org"}}},
      {"\"a\\\"b;c\" <q@x.org>", {{"a\"b;c", "q@x.org"}}},                       // escaped quote protects ;
      {"\xE5\xBC\xA0\xE4\xB8\x89 <zs@x.cn>", {{"\xE5\xBC\xA0\xE4\xB8\x89", "zs@x.cn"}}},
      {"  <a@x.org>  ", {{"", "a@x.org"}}},
      {"\"\" <a@x.org>", {{"", "a@x.org"}}},
      {"a@[127.0.0.1]", {{"", "a@[127.0.0.1]"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_address_list(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(names_of(*r), c.want) << c.text;
  }
}

TEST(AddressList, RefusedForms) {
  for (const std::string& text : std::vector<std::string>{"", "plain words", "a@", "@x.org", "a@x..org", "a.@x.org", "Ann <a@x.org", "a@x.org\r\nBcc: e@v.org",
                           "a@x.org\nb@y.org", "<>", "a b@x.org", "\"unterminated <a@x.org>", ",", std::string("a@x.org\0", 8)}) {
    auto r = parse_address_list(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), MailError::InvalidArgument("Invalid email address or header"));
  }
}

TEST(AddressList, FirstRefusedEntryNamesTheCulprit) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::string long_local(60, 'x');
  const std::vector<Case> cases = {
      {"a@x.org, Ann <b@y.org>", std::nullopt},
      {"lisi@@example.com", "lisi@@example.com"},
      {"lisi.example.com", "lisi.example.com"},
      {"a@x.org,  lisi@@example.com , c@x.org", "lisi@@example.com"},
      {"a@x.org; @x.org", "@x.org"},
      {"a@x.org\xEF\xBC\x8C" "b@", "b@"},                        // after a full-width comma
      {"\"Doe, John\" <j@x.org>, Ann <a@x.org", "Ann <a@x.org"},  // a comma inside quotes
      {"(team, all) a@x.org, a b@x.org", "a b@x.org"},            // a comma inside a comment
      {"a@x.org\nX-Evil: 1", "a@x.org\nX-Evil: 1"},
      {",", ","},                                                  // no entry to blame: the text
      {"\"open, a@x.org", "\"open, a@x.org"},                     // unclosed quote across entries
      {long_local + "@@x.org", long_local + "@@x.org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_refused_entry(c.text), c.want) << c.text;
    EXPECT_EQ(first_refused_entry(c.text).has_value(), !parse_address_list(c.text).has_value()) << c.text;
  }
}

TEST(HeaderFieldValues, JoinsUnfoldsAndStopsAtBody) {
  const std::string raw =
      "From: a@x.org\r\nTo: b@x.org,\r\n\t c@x.org\r\nSubject: s\r\nTO: d@x.org\r\nTo-Not: e@x.org\r\n\r\nTo: f@x.org\r\n";
  EXPECT_EQ(header_field_values(raw, "to"), "b@x.org, c@x.org, d@x.org");
  EXPECT_EQ(header_field_values(raw, "cc"), "");
  EXPECT_EQ(header_field_values("X: 1\nx: 2\n", "X"), "1, 2");
}

TEST(Envelope, RecipientsAndSender) {
  auto e = envelope_from_raw("From: \"Me\" <me@x.org>\r\nTo: Ann <A@X.org>\r\nCc: a@x.org, c@y.org\r\n"
                             "Bcc: hidden@z.org\r\n\r\nbody");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->from, "me@x.org");
  EXPECT_EQ(e->recipients, (std::vector<std::string>{"A@X.org", "c@y.org", "hidden@z.org"}));
}

TEST(Envelope, Refusals) {
  const MailError bad = MailError::InvalidArgument("Invalid email address or header");
  struct Case {
    std::string raw;
    MailError want;
  };
  const std::vector<Case> cases = {
      {"To: a@x.org\r\n\r\n", bad},                                        // no From
      {"From: a@x.org\r\nFrom: b@x.org\r\nTo: c@x.org\r\n\r\n", bad},      // two From fields
      {"From: a@x.org\r\nSubject: s\r\n\r\n", bad},                         // no recipient
      {"From: a@x.org\r\nTo: not an address\r\n\r\n", bad},
  };
  for (const auto& c : cases) {
    auto r = envelope_from_raw(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error(), c.want) << c.raw;
  }
}

TEST(Envelope, SizeLimitIsInclusive) {
  std::string head = "From: a@x.org\r\nTo: b@x.org\r\n\r\n";
  std::string raw = head + std::string(kMaxMessageBytes - head.size(), 'x');
  EXPECT_TRUE(envelope_from_raw(raw).has_value());
  raw += 'x';
  auto r = envelope_from_raw(raw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailError::InvalidArgument("Message exceeds 100 MiB"));
}

TEST(SplitForSending, DropsBccWithContinuationsAndRewritesLineEnds) {
  auto d = split_for_sending("From: a@x.org\nBCC: h@x.org,\n  i@x.org\nBccx: kept\nTo: b@x.org\n\nline1\nline2\n");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->header, "From: a@x.org\r\nBccx: kept\r\nTo: b@x.org\r\n\r\n");
  EXPECT_EQ(d->body, "line1\nline2\n");
  auto none = split_for_sending("From: a@x.org\r\nTo: b@x.org\r\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), MailError::Parse("Missing MIME header boundary"));
}

std::string encode_data(std::vector<std::string_view> pieces) {
  std::string out;
  DataEncoder enc([&](std::string_view b) -> SmtpResult<void> {
    out += b;
    return {};
  });
  for (auto p : pieces) EXPECT_TRUE(enc.feed(p).has_value());
  EXPECT_TRUE(enc.finish().has_value());
  return out;
}

TEST(DataEncoder, NormalisesLineEndsAndStuffsDots) {
  struct Case {
    std::vector<std::string_view> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a\r\n.b\r\n"}, "a\r\n..b\r\n\r\n.\r\n"},
      {{"a"}, "a\r\n.\r\n"},
      // Smuggling attempts: a lone "." line behind bare LF or bare CR never ends the data.
      {{"a\n.\r\nMAIL FROM:<x@y>\r\n"}, "a\r\n..\r\nMAIL FROM:<x@y>\r\n\r\n.\r\n"},
      {{"a\r\n.\nb"}, "a\r\n..\r\nb\r\n.\r\n"},
      {{"a\r.\rb"}, "a\r\n..\r\nb\r\n.\r\n"},
      // A CR LF split across pieces is still one line end.
      {{"a\r", "\n.x"}, "a\r\n..x\r\n.\r\n"},
      {{".first"}, "..first\r\n.\r\n"},
      {{"end\r"}, "end\r\n\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_data(c.in), c.want);
    // The size the SIZE extension declares: these bytes without the doubled dots and the final ".".
    std::size_t doubled = c.want.starts_with("..") ? 1 : 0;
    for (std::size_t p = c.want.find("\n.."); p != std::string::npos; p = c.want.find("\n..", p + 1)) ++doubled;
    EXPECT_EQ(transmitted_size(c.in), c.want.size() - 3 - doubled) << c.want;
  }
}

TEST(Reply, SizeLimitOfTheEhloReply) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"250-x\r\n250 SIZE 20000\r\n", 20000},
      {"250-x\r\n250 size 35882577\r\n", 35882577},
      {"250-x\r\n250 SIZE\r\n", std::nullopt},  // offered without a fixed limit
      {"250-x\r\n250 SIZE 0\r\n", std::nullopt},
      {"250-x\r\n250 8BITMIME\r\n", std::nullopt},
      {"250-x\r\n250 SIZE 99999999999999999999999\r\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_reply(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(parse_ehlo(*r).size_limit(), want) << text;
  }
}

TEST(Reply, ParsesSingleAndMultiLine) {
  auto r = parse_reply("250-smtp.example\r\n250-8BITMIME\r\n250-AUTH=LOGIN\r\n250 AUTH PLAIN xoauth2\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 250);
  auto ext = parse_ehlo(*r);
  EXPECT_TRUE(ext.has("8bitmime"));
  EXPECT_TRUE(ext.has_auth("PLAIN"));
  EXPECT_TRUE(ext.has_auth("LOGIN"));
  EXPECT_TRUE(ext.has_auth("XOAUTH2"));
  EXPECT_FALSE(ext.has("STARTTLS"));
  auto bare = parse_reply("354\r\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->code, 354);
}

TEST(Reply, RefusesMalformed) {
  for (const std::string& text : std::vector<std::string>{"", "25\r\n", "abc ok\r\n", "250-a\r\n251 b\r\n", "250xok\r\n", "250 a\r\n250 b\r\n",
                           "250-never ends\r\n", "600 bad\r\n", "250 " + std::string(5000, 'a') + "\r\n"}) {
    EXPECT_FALSE(parse_reply(text).has_value()) << text.substr(0, 40);
  }
}

TEST(SmtpFailureText, ClassifiesAsTheMailLayerExpects) {
  SmtpFailure f = SmtpFailure::reply(Reply{535, {"5.7.8 Authentication credentials invalid"}});
  EXPECT_EQ(f.display(), "permanent error (535): 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(classify_smtp_error(f.display()).kind(), MailErrorKind::Auth);
  auto relay = classify_smtp_error(SmtpFailure::reply(Reply{550, {"5.7.1 Relaying denied"}}).display());
  EXPECT_EQ(relay, MailError::Protocol("relay denied: permanent error (550): 5.7.1 relaying denied"));
  EXPECT_EQ(classify_smtp_error(SmtpFailure::client("STARTTLS is not supported on this server").display()).code(),
            MailErrorCode::TLS_HANDSHAKE_FAILED);
  EXPECT_EQ(classify_smtp_error(SmtpFailure::client("No compatible authentication mechanism was found").display()).code(),
            MailErrorCode::AUTH_FAILED);
}

std::string answer(const std::string& records, int status = 0, bool tc = false) {
  return "{\"Status\":" + std::to_string(status) + ",\"TC\":" + (tc ? "true" : "false") + ",\"Answer\":[" + records + "]}";
}
std::string a_record(const std::string& name, const std::string& data, int type = 1) {
  return "{\"name\":\"" + name + "\",\"type\":" + std::to_string(type) + ",\"TTL\":300,\"data\":\"" + data + "\"}";
}

TEST(DnsResponse, KeepsPublicARecordsOfTheGmailHost) {
  struct Case {
    std::string body;
    std::vector<std::string> want;  // empty = resolution failure
  };
  const std::vector<Case> cases = {
      {answer(a_record("smtp.gmail.com.", "142.250.1.108")), {"142.250.1.108"}},
      {answer(a_record("SMTP.Gmail.COM..", "142.250.1.108")), {"142.250.1.108"}},
      {answer(a_record("smtp.gmail.com", "142.250.1.109") + "," + a_record("smtp.gmail.com", "64.233.1.2") + "," +
              a_record("smtp.gmail.com", "142.250.1.109")),
       {"64.233.1.2", "142.250.1.109"}},
      {answer(a_record("smtp.gmail.com", "10.1.2.3") + "," + a_record("smtp.gmail.com", "172.20.0.1") + "," +
              a_record("smtp.gmail.com", "100.64.0.1") + "," + a_record("smtp.gmail.com", "8.8.4.4")),
       {"8.8.4.4", "100.64.0.1"}},
      {answer(a_record("smtp.gmail.com", "gmail-smtp-msa.l.google.com.", 5)), {}},  // CNAME only
      {answer(a_record("evil.example", "1.2.3.4")), {}},
      {answer(a_record("smtp.gmail.com", "127.0.0.1") + "," + a_record("smtp.gmail.com", "192.168.1.1") + "," +
              a_record("smtp.gmail.com", "224.0.0.1") + "," + a_record("smtp.gmail.com", "169.254.1.1")),
       {}},
      {answer(a_record("smtp.gmail.com", "1.2.3")), {}},
      {answer(a_record("smtp.gmail.com", "1.2.3.256")), {}},
      {answer(a_record("smtp.gmail.com", "1.2.3.4"), 2), {}},
      {answer(a_record("smtp.gmail.com", "1.2.3.4"), 0, true), {}},
      {"{\"Status\":0,\"TC\":false}", {}},
      {"{\"Status\":0,\"Status\":0,\"TC\":false,\"Answer\":[" + a_record("smtp.gmail.com", "1.2.3.4") + "]}", {}},
      {answer(a_record("smtp.gmail.com", "1.2.3.4")) + " \n", {"1.2.3.4"}},
      {answer(a_record("smtp.gmail.com", "1.2.3.4")) + "x", {}},
      {"{\"Status\":0,\"TC\":false,\"Answer\":[{\"name\":\"smtp.gmail.com\",\"type\":1}]}", {}},
  };
  for (const auto& c : cases) {
    auto r = read_dns_response(c.body);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), MailError::Network("Gmail SMTP address resolution failed"));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.body;
    std::vector<std::string> got;
    for (const auto& ip : *r) got.push_back(ipv4_text(ip));
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(Rfc5322Date, CalendarTable) {
  struct Case {
    long long secs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-5, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {0, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 +0000"},
      {4107542400, "Mon, 1 Mar 2100 00:00:00 +0000"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 +0000"},
      {253402300800, "Sat, 1 Jan 10000 00:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc5322_date(c.secs), c.want) << c.secs;
}

TEST(TransferEncoding, Choice) {
  struct Case {
    std::string content;
    bool attachment;
    TransferEncoding want;
  };
  const std::vector<Case> cases = {
      {"short ascii\nlines\n", false, TransferEncoding::SevenBit},
      {std::string(75, 'a') + "\n", false, TransferEncoding::SevenBit},
      {std::string(76, 'a') + "\n", false, TransferEncoding::QuotedPrintable},
      {"ok\n" + std::string(76, 'a'), true, TransferEncoding::QuotedPrintable},
      {"Hello \xE4\xBD\xA0\xE5\xA5\xBD, a mostly ASCII line", false, TransferEncoding::QuotedPrintable},
      // More than a third of the bytes high or control: base64 even for text.
      {"\xE4\xBD\xA0\xE5\xA5\xBD", false, TransferEncoding::Base64},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true, TransferEncoding::Base64},
      {std::string("\x01\x02\x03\x04 ab", 7), false, TransferEncoding::SevenBit},  // ASCII, short lines
      {std::string("\x01\x02\x03\x04 ab\x80", 8), false, TransferEncoding::Base64},
      // A file's line ends would be rewritten to CRLF in transit: bare ones make an attachment base64.
      {"a text file\nwith LF lines\n", true, TransferEncoding::Base64},
      {"old Mac\rlines\r", true, TransferEncoding::Base64},
      {"CRLF text\r\nlines\r\n", true, TransferEncoding::SevenBit},
      {std::string("nul\0inside", 10), true, TransferEncoding::Base64},
      {"ok\r\n" + std::string(76, 'a'), true, TransferEncoding::QuotedPrintable},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_transfer_encoding(c.content, c.attachment), c.want);
}

}  // namespace
}  // namespace vyr::smtp
