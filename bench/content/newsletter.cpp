/*
 * Builds deterministic synthetic newsletters. make_stylesheet grows a CSS sheet rule by rule until
 * it reaches a byte target, make_newsletter puts that sheet in the head and appends table-layout
 * blocks until the HTML reaches its own target, and make_newsletter_eml wraps finished HTML as the
 * HTML part of a multipart/alternative message. Each generator seeds its own mt19937 from the seed
 * it is given, so the same seed and sizes always yield the same bytes. Every size is a lower
 * bound, because the last rule or block appended overshoots it.
 */
#include "newsletter.hpp"

#include <random>

namespace vyr::bench {

// The fixed prefix is always present, so a target shorter than it returns the prefix alone;
// otherwise the result passes the target by at most one rule.
std::string make_stylesheet(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string css = "body{margin:0;padding:0;-webkit-text-size-adjust:100%;}table{border-collapse:collapse;}\n";
  const char* props[] = {"color:#333333", "font-family:'Helvetica Neue',Helvetica,Arial,sans-serif",
                         "padding:0 10px 4px", "background:#f4f4f4", "line-height:1.5", "font-size:14px",
                         "text-align:center", "border-radius:4px", "width:100%", "max-width:600px",
                         "background-image:url(https://cdn.example.com/bg.png)", "position:relative",
                         "display:block", "margin:0 auto", "border:1px solid #e5e5e5"};
  int i = 0;
  while (css.size() < bytes) {
    // Every seventh rule (i = 6, 13, 20, ...) is a media query on .m<i>; the others are compound
    // selectors with four properties drawn with replacement from props, so one rule can repeat a
    // property.
    if (i % 7 == 6) {
      css += "@media only screen and (max-width:600px){.m" + std::to_string(i) + " td{width:100% !important;padding:0 !important}}\n";
    } else {
      css += ".c" + std::to_string(i) + " td a:hover, .x" + std::to_string(i) + " > p {";
      for (int k = 0; k < 4; ++k) {
        css += props[rng() % (sizeof props / sizeof *props)];
        css += ';';
      }
      css += "}\n";
    }
    ++i;
  }
  return css;
}

// The stylesheet counts toward html_bytes, so a 50 KB target with 20 KB of CSS leaves room for
// roughly 30 KB of content blocks.
std::string make_newsletter(std::size_t html_bytes, std::size_t css_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string h = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly digest</title><style type=\"text/css\">";
  h += make_stylesheet(css_bytes, seed);
  h += "</style></head><body bgcolor=\"#f4f4f4\" style=\"margin:0;padding:0\"><center><table width=\"100%\" "
       "cellpadding=\"0\" cellspacing=\"0\" border=\"0\" role=\"presentation\"><tbody>";
  const char* texts[] = {
      "Discover this week&rsquo;s top stories &amp; offers, hand-picked for you.",
      "本周精选：新品上市，限时优惠，立即查看详情。",
      "Save up to 40% on selected items &mdash; only until Sunday&nbsp;midnight.",
      "Read the full article on our blog and share it with your friends.",
  };
  // Each block draws three texts from rng, so the sequence of texts depends only on the seed.
  int block = 0;
  while (h.size() < html_bytes) {
    // Joining seed and block index keeps links, image URLs and headlines distinct within a message
    // and across seeds; seed 7, block 2 gives "7-2".
    std::string id = std::to_string(seed) + "-" + std::to_string(block);
    h += "<tr><td class=\"c" + std::to_string(block % 50) + "\" align=\"center\" style=\"padding:20px 10px;background-color:#ffffff\">"
         "<table width=\"600\" class=\"m" + std::to_string(block % 7) + "\"><tr><td valign=\"top\" width=\"200\" "
         "style=\"padding:0 10px\"><a href=\"https://click.example.com/ls/click?upn=" + id +
         "&amp;utm_source=newsletter&amp;utm_medium=email\" target=\"_blank\" onclick=\"track(" + std::to_string(block) +
         ")\"><img src=\"https://cdn.example.com/img/" + id + ".jpg\" width=\"180\" height=\"120\" alt=\"Item " + id +
         "\" style=\"display:block;border:0;width:180px\"></a></td><td valign=\"top\" style=\"font-family:Arial,sans-serif;"
         "font-size:14px;color:#333333;line-height:20px\"><h2 style=\"margin:0 0 8px;font-size:18px\">Headline " + id +
         "</h2><p style=\"margin:0 0 12px\">" + texts[rng() % 4] + " " + texts[rng() % 4] + "</p><p><font face=\"Arial\" "
         "color=\"#888888\" size=\"2\">" + texts[rng() % 4] + "</font></p><div class=\"btn\" style=\"border-radius:4px;"
         "background:#1a73e8;padding:8px 16px\"><a href=\"https://click.example.com/ls/click?upn=btn-" + id +
         "\" style=\"color:#ffffff;text-decoration:none\">Read more &rarr;</a></div></td></tr></table></td></tr>\n";
    ++block;
  }
  // The footer, with its unsubscribe link and 1x1 image, comes after the loop, so it adds to the
  // overshoot past html_bytes.
  h += "</tbody></table><p style=\"font-size:11px;color:#999\">You received this because you subscribed. "
       "<a href=\"https://example.com/unsubscribe?u=" + std::to_string(seed) + "\">Unsubscribe</a></p>"
       "<img src=\"https://open.example.com/o.gif?u=" + std::to_string(seed) + "\" width=\"1\" height=\"1\"></center></body></html>";
  return h;
}

// Lines end in CRLF and the parts are split by the boundary "nlb"; the HTML is inserted as it is
// under 8bit encoding, so it must not contain a line that starts with "--nlb".
std::string make_newsletter_eml(const std::string& html, unsigned seed) {
  std::string s = std::to_string(seed);
  std::string eml = "From: Example Shop <news@shop.example.com>\r\nTo: reader@example.org\r\nSubject: =?UTF-8?B?5pys5ZGo57K+6YCJ?= Weekly digest " + s +
                    "\r\nDate: Tue, 1 Jul 2025 10:52:37 +0800\r\nMessage-ID: <nl-" + s + "@shop.example.com>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/alternative; boundary=\"nlb\"\r\n\r\n--nlb\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                    "Weekly digest. View it online: https://shop.example.com/nl/" + s + "\r\n--nlb\r\n"
                    "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  eml += html;
  // The CRLF before "--nlb--" belongs to the closing delimiter, not to the HTML.
  eml += "\r\n--nlb--\r\n";
  return eml;
}

}  // namespace vyr::bench
