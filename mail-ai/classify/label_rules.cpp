/*
 * Turns label rules into lookup tables and decides, per message, which rule fixes its class.
 * Compiling keeps each rule's list position. Address and domain rules go into hash maps keyed by
 * normalised text, and subject patterns are compiled with RE2; when there are two or more, they
 * are also joined into one set. Applying finds the smallest matching position across the maps,
 * then searches only patterns listed before it, so list order alone decides between kinds. Compile
 * once per rule list, then apply to any number of messages.
 */
#include "mail-ai/classify/label_rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include "libs/common/utf8.hpp"

namespace vyr::ai {
namespace {

// One built-in rule as written in the table; seed_label_rules turns a domain row's value into the
// "@domain" form.
struct SeedRow {
  const char* id;
  const char* value;
  MailClass mail_class;
  RuleKind kind;
};

constexpr MailClass N = MailClass::Notification;
constexpr MailClass NL = MailClass::Newsletter;
constexpr RuleKind A = RuleKind::FromAddr;
constexpr RuleKind D = RuleKind::FromDomain;

// Senders whose mail is machine-made (notices, builds, payments) or a blog digest.
constexpr SeedRow kSeedLabelRules[] = {
    {"seed-github", "github.com", N, D},
    {"seed-google-no-reply", "no-reply@accounts.google.com", N, A},
    {"seed-microsoft-no-reply", "account-security-noreply@accountprotection.microsoft.com", N, A},
    {"seed-aws-no-reply", "no-reply-aws@amazon.com", N, A},
    {"seed-alibaba-no-reply", "no-reply@notice.alibaba.com", N, A},
    {"seed-aliyun", "aliyun.com", N, D},
    {"seed-tencent-cloud", "cloud.tencent.com", N, D},
    {"seed-ci-circleci", "circleci.com", N, D},
    {"seed-ci-travis", "builds@travis-ci.com", N, A},
    {"seed-ci-jenkins", "jenkins.io", N, D},
    {"seed-sentry", "sentry.io", N, D},
    {"seed-datadog", "datadoghq.com", N, D},
    {"seed-paypal", "paypal.com", N, D},
    {"seed-stripe", "stripe.com", N, D},
    {"seed-alipay", "alipay.com", N, D},
    {"seed-unionpay", "unionpay.com", N, D},
    {"seed-icbc", "icbc.com.cn", N, D},
    {"seed-ccb", "ccb.com", N, D},
    {"seed-icbc-cc", "creditcard.icbc.com.cn", N, D},
    {"seed-github-blog", "github.blog", NL, D},
    {"seed-vercel-blog", "vercel.com", NL, D},
    {"seed-cloudflare-blog", "blog.cloudflare.com", NL, D},
    {"seed-infoq", "infoq.cn", NL, D},
    {"seed-oschina", "oschina.net", NL, D},
    {"seed-juejin", "juejin.cn", NL, D},
};

// The domain a fromDomain rule names: trimmed, every leading "@" gone, trimmed again,
// lower-cased; a domain without a dot names nothing.
std::optional<std::string> rule_domain(std::string_view value) {
  std::string_view v = utf8::trim(value);
  while (!v.empty() && v.front() == '@') v.remove_prefix(1);
  std::string d = utf8::to_lower(utf8::trim(v));
  // Example: " @@Mail.Example.com " is trimmed, loses both "@", and becomes "mail.example.com";
  // "localhost" has no dot and names nothing.
  if (d.empty() || d.find('.') == std::string::npos) return std::nullopt;
  return d;
}

// The sender's domain: after the last "@" of the bare address, trimmed.
std::optional<std::string_view> sender_domain(std::string_view bare) {
  std::size_t at = bare.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view d = utf8::trim(bare.substr(at + 1));
  if (d.empty()) return std::nullopt;
  return d;
}

template <class Map, class Key>
void keep_first(Map& map, Key&& key, std::size_t position) {
  // try_emplace leaves an existing key alone, so the earliest rule for a key keeps the slot; a
  // later duplicate stays in rules_ but is never found by lookup.
  map.try_emplace(std::forward<Key>(key), position);
}

}  // namespace

struct CompiledRules::PatternSet {
  // Unanchored, so a pattern may match anywhere in the subject, the same as the per-pattern
  // PartialMatch fallback.
  explicit PatternSet(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

std::vector<LabelRule> seed_label_rules() {
  std::vector<LabelRule> out;
  out.reserve(std::size(kSeedLabelRules));
  for (const SeedRow& row : kSeedLabelRules) {
    LabelRule r;
    r.id = row.id;
    std::string_view v = row.value;
    // Domain rows become "@github.com"-style values; rule_domain strips the "@" again at compile
    // time, so both forms compile alike.
    if (row.kind == RuleKind::FromDomain) {
      while (!v.empty() && v.front() == '@') v.remove_prefix(1);
      r.value = "@" + std::string(v);
    } else {
      r.value = std::string(v);
    }
    r.kind = row.kind;
    r.mail_class = row.mail_class;
    r.builtin = true;
    out.push_back(std::move(r));
  }
  return out;
}

std::string bare_address(std::string_view text) {
  std::string_view t = utf8::trim(text);
  // The last "<" and last ">" are used, and only when "<" comes first; otherwise the whole trimmed
  // text is lowered.
  std::size_t lt = t.rfind('<'), gt = t.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt)
    t = utf8::trim(t.substr(lt + 1, gt - lt - 1));
  return utf8::to_lower(t);
}

CompiledRules compile_label_rules(const std::vector<LabelRule>& rules) {
  CompiledRules out;
  out.rules_.reserve(rules.size());
  for (const LabelRule& rule : rules) {
    CompiledRule c{rule, nullptr};
    // The position is the index this rule will get in rules_. A dropped pattern is never pushed,
    // so positions stay dense and index rules_ directly.
    const std::size_t position = out.rules_.size();
    switch (rule.kind) {
      case RuleKind::FromAddr:
        keep_first(out.by_address_, bare_address(rule.value), position);
        break;
      case RuleKind::FromDomain:
        // A domain rule whose value names no domain is still kept in rules_ but never enters
        // by_domain_, so it never matches.
        if (auto d = rule_domain(rule.value)) keep_first(out.by_domain_, std::move(*d), position);
        break;
      case RuleKind::SubjectRegex: {
        RE2::Options options;  // UTF-8, case-sensitive, unanchored when searched
        options.set_log_errors(false);
        options.set_max_mem(kSubjectPatternMaxMem);
        auto re = std::make_shared<const re2::RE2>(rule.value, options);
        if (!re->ok()) {
          // continue skips the push below, so a refused pattern takes no position.
          ++out.dropped_;
          continue;
        }
        c.pattern = std::move(re);
        out.patterns_.push_back(position);
        break;
      }
    }
    out.rules_.push_back(std::move(c));
  }
  // A set is built only for two or more patterns; a single pattern is searched directly.
  if (out.patterns_.size() > 1) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kSubjectPatternSetMaxMem);
    auto set = std::make_shared<CompiledRules::PatternSet>(options);
    bool added = true;
    for (std::size_t position : out.patterns_) {
      const std::string& pattern = out.rules_[position].rule.value;
      // RE2::Set gives indexes in insertion order, so set index i is patterns_[i]. After one
      // failed Add, the && stops further adds.
      added = added && set->set.Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr) >= 0;
    }
    // If an add or the compile fails, pattern_set_ stays empty and apply_label_rules falls back to
    // searching pattern by pattern.
    if (added && set->set.Compile()) out.pattern_set_ = std::move(set);
  }
  return out;
}

std::optional<ClassifyOutcome> apply_label_rules(const CompiledRules& compiled, std::string_view message_id,
                                                 std::string_view from_addr, std::string_view subject) {
  // kNone exceeds every position, so std::min takes any real hit.
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t best = kNone;
  // Sender normalising is skipped when there are no address or domain rules.
  if (!compiled.by_address_.empty() || !compiled.by_domain_.empty()) {
    std::string bare = bare_address(from_addr);
    if (auto it = compiled.by_address_.find(bare); it != compiled.by_address_.end()) best = it->second;
    if (!compiled.by_domain_.empty()) {
      if (auto domain = sender_domain(bare)) {
        // The domain itself, then every suffix that follows a ".": a rule covers its subdomains,
        // never a longer name that merely ends with the same letters.
        std::string key(*domain);
        // Example: "mail.dev.github.com" tries "mail.dev.github.com", "dev.github.com",
        // "github.com" and "com"; "evilgithub.com" tries only itself and "com".
        for (std::size_t from = 0;;) {
          if (auto it = compiled.by_domain_.find(key.substr(from)); it != compiled.by_domain_.end())
            best = std::min(best, it->second);
          std::size_t dot = key.find('.', from);
          if (dot == std::string::npos) break;
          from = dot + 1;
        }
      }
    }
  }
  const re2::StringPiece text(subject.data(), subject.size());
  bool searched = false;
  // patterns_ is ascending, so if its first entry is not before best, no pattern can win and the
  // set search is skipped.
  if (compiled.pattern_set_ && !compiled.patterns_.empty() && compiled.patterns_.front() < best) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (compiled.pattern_set_->set.Match(text, &hits, &info)) {
      // The earliest matching pattern wins, whatever order the hits come back in.
      for (int h : hits) best = std::min(best, compiled.patterns_[std::size_t(h)]);
      searched = true;
    } else {
      // Match returns false both on no match and on error; only kNoError counts as a finished
      // search.
      searched = info.kind == RE2::Set::kNoError;  // no pattern matched; otherwise search one by one
    }
  }
  if (!searched) {
    for (std::size_t position : compiled.patterns_) {
      // Walking in list order, the first match is the earliest one, and positions at or after best
      // cannot win.
      if (position >= best) break;
      if (RE2::PartialMatch(text, *compiled.rules_[position].pattern)) {
        best = position;
        break;
      }
    }
  }
  if (best == kNone) return std::nullopt;
  const LabelRule& r = compiled.rules_[best].rule;
  return ClassifyOutcome{std::string(message_id), r.id, "", r.mail_class, LabelSource::Rule};
}

}  // namespace vyr::ai
