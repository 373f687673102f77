// Messages for the reader's body preparation: the hostile-HTML corpus as HTML-only mail, generated
// newsletters, and the body structures that decide which part gives the text and which the HTML.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/content/newsletter.hpp"
#include "hostile_corpus.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/flags.hpp"

namespace vyr::testing {

// A case name paired with the raw message text, whose lines end in CRLF.
struct MessageCase {
  std::string name;
  std::string raw;
};

// Builds a minimal single-part UTF-8 text/html message. header_extra is inserted as-is after
// Content-Type, so it must carry its own CRLF, and the bare CRLF that follows separates the
// headers from the body.
inline std::string html_only(const std::string& html, const std::string& header_extra = {}) {
  return "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n" +
         header_extra + "\r\n" + html;
}

// The 200 KB table-layout message of the command benchmark.
inline std::string big_table_html() { return bench::make_table_html(); }

// Returns the cases in a fixed order: corpus entries in fixture order, then the newsletters for
// seeds 1 and 2, the big table, the deep-nesting case, and finally the MIME structure cases.
inline std::vector<MessageCase> reader_body_cases(const std::string& source_dir) {
  std::vector<MessageCase> out;
  // Uses the same fixed host and port as the corpus test, so the raw messages are identical on
  // every run.
  for (const auto& e : load_hostile_corpus(source_dir + "/tests/libs/mail-core/html/fixtures/hostile.html.txt", "127.0.0.1:9"))
    out.push_back({"hostile " + e.name, html_only(e.html)});

  for (unsigned seed : {1u, 2u}) {
    std::string nl = bench::make_newsletter(60 * 1024, 20 * 1024, seed);
    out.push_back({"newsletter html " + std::to_string(seed), html_only(nl)});
    // The same generated newsletter html is used for both the html-only form and
    // make_newsletter_eml, so the two cases differ only in their MIME structure.
    out.push_back({"newsletter alternative " + std::to_string(seed), bench::make_newsletter_eml(nl, seed)});
  }
  out.push_back({"big table", html_only(big_table_html())});

  std::string deep;
  // Opens 700 div and span pairs that are never closed, giving 1400 nested elements with the text
  // at the bottom.
  for (int i = 0; i < 700; ++i) deep += "<div><span>";
  deep += "deep text<br>after";
  out.push_back({"nesting beyond the cap", html_only(deep)});

  const std::string head = "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n";
  // A text/plain body holding markup and a double space, so any HTML handling or whitespace change
  // would show up in the text.
  out.push_back({"text only", head + "Content-Type: text/plain; charset=utf-8\r\n\r\nHello  <b>world</b>\r\n"});
  out.push_back({"no body parts", head + "\r\n"});
  out.push_back({"empty html", html_only("")});
  out.push_back({"html text around p and br",
                 html_only("<p>One &amp; two</p><p>three<br>four &lt;x&gt;</p>  tail &#x4E2D; &bogus;")});
  // The body bytes are written as escapes in the declared legacy charset, to exercise conversion
  // from it.
  out.push_back({"gb2312 html", head + "Content-Type: text/html; charset=gb2312\r\n\r\n<p>\xC4\xE3\xBA\xC3</p>"});
  // Invalid UTF-8 appears both in the text and inside an image address.
  out.push_back({"invalid utf-8 html", html_only("<p>bad \xFF\xFE bytes</p><img src=\"http://x/\xC3\">")});
  // In quoted-printable, =3D stands for "=", and an "=" at the end of a line is a soft break that
  // joins "soft" and "break".
  out.push_back({"quoted-printable html",
                 head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "<p style=3D\"color:red\">soft=\r\nbreak</p><img src=3D\"https://a/b.png\">\r\n"});
  // The html part is given only in base64, so it is visible only after decoding.
  out.push_back({"base64 html", head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                       "PHA+aGk8L3A+PGltZyBzcmM9Ii8vY2RuL3guZ2lmIj4=\r\n"});
  out.push_back({"alternative text and html",
                 head + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                        "plain side\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html <img src=\"https://t/p.gif\"> side</p>\r\n--b--\r\n"});
  out.push_back({"alternative html only side",
                 head + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\nPNG\r\n"
                        "--b\r\nContent-Type: text/html\r\n\r\n<body bgcolor=\"#fff\" style=\"color:red\"><p>only html</p></body>\r\n--b--\r\n"});
  // Combines a cid image matching the inline part's Content-ID, a remote image, and a separate
  // attachment, so the attachment fields reach digest_line.
  out.push_back({"related html with cid image and attachment",
                 head + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
                        "--r\r\nContent-Type: text/html\r\n\r\n<p><img src=\"cid:logo@x\"><img src=\"https://r/1.png\"></p>\r\n"
                        "--r\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n--r--\r\n"
                        "--m\r\nContent-Type: application/octet-stream; name=\"run.exe\"\r\nContent-Disposition: attachment; filename=\"run.exe\"\r\n\r\nMZ\r\n--m--\r\n"});
  // The text list starts with an image while the HTML list starts with an HTML part: the display
  // text is the one-line text of the HTML.
  out.push_back({"text list led by an image",
                 head + "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
                        "--a\r\nContent-Type: multipart/mixed; boundary=m1\r\n\r\n--m1\r\nContent-Type: text/html\r\n\r\n"
                        "<p>Html &amp; <b>one</b></p><p>two</p>\r\n--m1--\r\n"
                        "--a\r\nContent-Type: multipart/mixed; boundary=m2\r\n\r\n--m2\r\nContent-Type: image/gif\r\n\r\nGIF\r\n"
                        "--m2\r\nContent-Type: text/plain\r\n\r\nplain\r\n--m2--\r\n--a--\r\n"});
  out.push_back({"two html parts in mixed",
                 head + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/html\r\n\r\n<p>first</p>\r\n"
                        "--m\r\nContent-Type: text/html\r\n\r\n<p>second</p>\r\n--m--\r\n"});
  return out;
}

// One line summing up a prepared body: SHA-256 of the text, of the HTML ("-" when absent), the
// blocked flag, then each attachment's fields.
inline std::string digest_line(const mime::ReaderBody& b) {
  // Hashes the raw bytes of the string. An absent value gives "-", so empty and absent text
  // produce different lines.
  auto sha = [](const std::optional<std::string>& s) {
    if (!s) return std::string("-");
    return store::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size()));
  };
  // Shape: "<text hash> <html hash> blocked|open", followed by one "[filename|mime|size|cid or -]"
  // per attachment, with "|dangerous" before the closing bracket when that flag is set.
  std::string line = sha(b.text) + " " + sha(b.html) + (b.remote_images_blocked ? " blocked" : " open");
  for (const auto& a : b.attachments) {
    line += " [" + a.filename + "|" + a.mime + "|" + std::to_string(a.size) + "|" + (a.cid ? *a.cid : "-") +
            (a.dangerous ? "|dangerous]" : "]");
  }
  return line;
}

}  // namespace vyr::testing
