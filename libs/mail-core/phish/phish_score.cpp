/*
 * Scores one parsed message. score_phishing cuts the body text to kBodyChars characters, pulls
 * absolute quoted href values out of the HTML, and builds a PhishInput. collect_rule_hits builds
 * the lower-cased haystack once and shares it with every rule through a copy of that input.
 * score_from_hits sorts the hits, sums the weights and maps the sum to a level.
 * phish_score_to_json renders the result in a fixed key order.
 */
#include "libs/mail-core/phish/phish_score.hpp"

#include <algorithm>

#include "libs/common/utf8.hpp"

namespace vyr::phish {

namespace {

// The next "href" in any ASCII letter case. Full lower-casing turns no other character into one of
// these letters, a quote, "=" or white space, so scanning the text as written finds exactly what a
// scan of its lower-cased copy finds, without copying a large body.
std::size_t find_href(std::string_view h, std::size_t from) {
  for (std::size_t i = h.find_first_of("hH", from); i != std::string_view::npos; i = h.find_first_of("hH", i + 1)) {
    if (i + 4 > h.size()) break;
    // "| 0x20" folds ASCII upper case to lower. The i+4 check above guarantees the three following
    // bytes exist.
    if ((h[i + 1] | 0x20) == 'r' && (h[i + 2] | 0x20) == 'e' && (h[i + 3] | 0x20) == 'f') return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> extract_phish_links(std::string_view html_in) {
  std::vector<std::string> links;
  const std::string_view h = html_in;
  std::size_t pos = 0;
  for (;;) {
    const auto at = find_href(h, pos);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    const auto eq = h.find('=', after);
    if (eq == std::string_view::npos) break;
    // Only white space may sit between "href" and "=". For example, "hreflang=" resumes the search
    // just after "href".
    if (!utf8::trim(h.substr(after, eq - after)).empty()) {
      pos = after;
      continue;
    }
    std::size_t v = eq + 1;
    while (v < h.size()) {
      std::size_t next = v;
      const auto c = utf8::next(h, next);
      if (!c || !utf8::is_white_space(*c)) break;
      v = next;
    }
    if (v >= h.size()) break;
    const char quote = h[v];
    // Unquoted attribute values are skipped.
    if (quote != '"' && quote != '\'') {
      pos = after;
      continue;
    }
    const auto close = h.find(quote, v + 1);
    // An unclosed quote ends the whole scan.
    if (close == std::string_view::npos) break;
    const std::string link = lower_full(utf8::trim(h.substr(v + 1, close - v - 1)));
    // Once 64 links are kept, scanning continues but adds nothing. Empty and relative values are
    // dropped.
    if (links.size() < kMaxLinks && !link.empty() &&
        (link.starts_with("http://") || link.starts_with("https://") || link.starts_with("//")))
      links.push_back(link);
    pos = close + 1;
  }
  return links;
}

std::vector<PhishHit> collect_rule_hits(const PhishInput& input_in) {
  // Works on a copy so the haystack pointer can be set without changing the caller's input. The
  // local string outlives every predicate call.
  PhishInput input = input_in;
  std::string haystack;
  if (!input.haystack) {
    haystack = rule_haystack(input);
    input.haystack = &haystack;
  }
  std::vector<PhishHit> hits;
  for (const PhishRule& rule : PHISH_RULES)
    if (rule.predicate(input)) hits.push_back({std::string(rule.id), std::string(rule.reason), rule.weight});
  return hits;
}

std::vector<PhishHit> sort_rule_hits(std::vector<PhishHit> hits) {
  // A total order on weight and then id; stable_sort keeps the order of exact duplicates.
  std::stable_sort(hits.begin(), hits.end(), [](const PhishHit& a, const PhishHit& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.id < b.id;
  });
  return hits;
}

PhishScore score_from_hits(std::vector<PhishHit> hits) {
  if (hits.size() >= 2) hits = sort_rule_hits(std::move(hits));
  // The ten weights add to at most 360, so unsigned cannot overflow. Levels use the uncapped sum.
  // For example, 35+30=65 gives "warn", and adding 25 makes 90, which gives "alert" with review.
  unsigned sum = 0;
  for (const auto& h : hits) sum += h.weight;
  PhishScore s;
  s.score = static_cast<std::uint8_t>(std::min(sum, 100u));
  s.level = sum >= 70 ? "alert" : sum >= 40 ? "warn" : "none";
  s.should_review = sum >= 70;
  s.hits = std::move(hits);
  return s;
}

PhishScore score_phishing(const mime::ParsedMessage& message) {
  const std::string text = mime::body_text(message);
  const std::string_view body = utf8::cut_scalars(text, kBodyChars);
  // Without HTML the link list is empty.
  const std::vector<std::string> links = extract_phish_links(message.html ? std::string_view(*message.html) : "");
  const std::string_view reply_to = message.reply_to ? std::string_view(*message.reply_to) : std::string_view();
  // The haystack is left null so collect_rule_hits builds it. links points at a local that
  // outlives the call.
  const PhishInput input{message.from_addr, message.from_name, reply_to, message.subject, body, &links};
  return score_from_hits(collect_rule_hits(input));
}

PhishScore score_phishing_raw(std::string_view raw) {
  auto parsed = mime::parse_message(raw);
  // A parse failure returns the default score: 0, "none", no hits.
  if (!parsed) return PhishScore{};
  return score_phishing(*parsed);
}

json::Ordered phish_score_to_json(const PhishScore& score) {
  json::Ordered out = json::Ordered::object();
  out["score"] = score.score;
  out["level"] = score.level;
  json::Ordered hits = json::Ordered::array();
  for (const auto& h : score.hits) {
    json::Ordered hit = json::Ordered::object();
    hit["id"] = h.id;
    hit["weight"] = h.weight;
    hit["reason"] = h.reason;
    hits.push_back(std::move(hit));
  }
  out["hits"] = std::move(hits);
  out["shouldReview"] = score.should_review;
  return out;
}

}  // namespace vyr::phish
