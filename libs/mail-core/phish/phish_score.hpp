// The rule-based phishing score of one parsed message: the weights of the rules that hold, summed
// and capped at 100, with a level and a review hint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/phish/phish_rules.hpp"

namespace vyr::phish {

inline constexpr std::size_t kBodyChars = 4000;
inline constexpr std::size_t kMaxLinks = 64;

struct PhishHit {
  std::string id;
  std::string reason;
  std::uint8_t weight = 0;
  bool operator==(const PhishHit&) const = default;
};

struct PhishScore {
  std::uint8_t score = 0;
  std::string level = "none";  // "none" | "warn" | "alert"
  std::vector<PhishHit> hits;
  bool should_review = false;
  bool operator==(const PhishScore&) const = default;
};

PhishScore score_phishing(const mime::ParsedMessage& message);
// Raw bytes: a message that does not parse gives the empty score.
PhishScore score_phishing_raw(std::string_view raw);
// Score from hits already collected (sorted here when there are two or more).
PhishScore score_from_hits(std::vector<PhishHit> hits);

// Absolute (http, https, protocol-relative) quoted href values of the HTML, lower-cased, at most 64.
std::vector<std::string> extract_phish_links(std::string_view html);
std::vector<PhishHit> collect_rule_hits(const PhishInput& input);
// Weight descending, then id ascending (byte order).
std::vector<PhishHit> sort_rule_hits(std::vector<PhishHit> hits);

// {"score", "level", "hits": [{"id", "weight", "reason"}], "shouldReview"} in that order.
json::Ordered phish_score_to_json(const PhishScore& score);

}  // namespace vyr::phish
