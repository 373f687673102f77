// The assistant's local checks per message: the notification decision for a new message under
// each strictness (smart with no signal is the worst case: every action word and question marker
// is searched over subject and a 200-character preview), the new-mail step with 200 label rules
// through a simple exact-sender classifier, and the rule-based phishing score of parsed messages
// (a multipart newsletter, a 200 KB HTML-only table, a phishing-style HTML mail, a 10 KB text).
//   mail_ai_mail_checks [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/content/newsletter.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/phish/phish_score.hpp"
#include "mail-ai/notify/notify_filter.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
// Converts a steady-clock duration to fractional microseconds, so calls shorter than one
// microsecond still show up as a nonzero value.
double us(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value and sorts that copy. The median is the middle element, the upper one
// for an even count, and p99 is the element at size*99/100, clamped to the last one. For example,
// 20000 samples give indexes 10000 and 19800.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-40s median %8.2f us   p99 %8.2f us   max %8.2f us\n", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
}

// Fills exactly 200 bytes by cycling four mixed Chinese and English phrases. The next phrase
// depends on both i and the length so far, so different i give different mixes. The cut at 200
// counts bytes, not characters.
std::string preview(unsigned i) {
  std::string p;
  const char* parts[] = {"本周项目进度汇总，详见附件中的表格。", "The quarterly numbers are attached for reference. ",
                         "Thanks for the update on the roadmap; all good on our side. ", "团队周报已经整理完毕。"};
  while (p.size() < 200) p += parts[(i + p.size()) % 4];
  return p.substr(0, 200);
}

// With signal, the subject carries action wording. Without it, the subject is a plain report
// title. Senders repeat every 500 indexes, and every third candidate is a contact, which the
// ContactsOnly run depends on.
vyr::ai::NotifyCandidate candidate(unsigned i, bool signal) {
  vyr::ai::NotifyCandidate c;
  c.message_id = "acc:INBOX:" + std::to_string(i);
  c.from_addr = "sender" + std::to_string(i % 500) + "@example.com";
  c.subject = signal ? "Re: budget review, please approve by Friday" : "Weekly report " + std::to_string(i);
  c.preview = preview(i);
  c.is_contact = i % 3 == 0;
  return c;
}

// Times each call of f on its own, so report sees the per-call spread rather than one total. The
// reserve keeps vector growth out of the measured intervals.
template <class F>
std::vector<double> time_each(std::size_t n, F f) {
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    f(i);
    out.push_back(us(clock_type::now() - t0));
  }
  return out;
}

// Every timed result is added here, and because it is volatile the compiler cannot drop the calls
// whose results would otherwise go unused.
volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 20000 rounds when no argument is given. An argument that is not a number becomes 0
  // through atoi.
  const std::size_t rounds = argc > 1 ? std::size_t(std::atoi(argv[1])) : 20000;
  using vyr::ai::NotifyStrictness;

  // Both sets hold 1000 candidates with the same senders and previews and differ only in subject.
  // The timed loops reuse them cyclically with i % size.
  std::vector<vyr::ai::NotifyCandidate> quiet, loud;
  for (unsigned i = 0; i < 1000; ++i) {
    quiet.push_back(candidate(i, false));
    loud.push_back(candidate(i, true));
  }
  report("notify smart, no signal (worst)", time_each(rounds, [&](std::size_t i) {
           sink += vyr::ai::notify_decision(quiet[i % quiet.size()], NotifyStrictness::Smart).notify;
         }));
  report("notify smart, action word", time_each(rounds, [&](std::size_t i) {
           sink += vyr::ai::notify_decision(loud[i % loud.size()], NotifyStrictness::Smart).notify;
         }));
  report("notify contactsOnly", time_each(rounds, [&](std::size_t i) {
           sink += vyr::ai::notify_decision(quiet[i % quiet.size()], NotifyStrictness::ContactsOnly).notify;
         }));

  // The new-mail step for one message with 200 rules (built-in and stored) to consult.
  std::vector<vyr::store::LabelRuleRow> rules;
  // Every rule matches an exact from_addr of the form list<i>@news.example, and labels alternate
  // between newsletter and notification. Only the first 25 rules get the flag set. No rule value
  // equals any candidate sender (sender<k>@example.com), so every lookup scans all 200 rules.
  for (int i = 0; i < 200; ++i)
    rules.push_back({"r" + std::to_string(i), "", "from_addr", "list" + std::to_string(i) + "@news.example",
                     i % 2 ? "newsletter" : "notification", i < 25, 0, 0});
  // For each candidate, the first rule whose match_value equals from_addr decides the class, and
  // no match yields nullopt. The output has one entry per candidate, in the same order.
  vyr::ai::LabelRuleClassifier classifier = [](const std::vector<vyr::store::LabelRuleRow>& rs,
                                               const std::vector<vyr::ai::NotifyCandidate>& cs) {
    std::vector<std::optional<vyr::ai::MailClass>> out;
    for (const auto& c : cs) {
      std::optional<vyr::ai::MailClass> hit;
      for (const auto& r : rs)
        if (r.match_value == c.from_addr) {
          hit = vyr::ai::mail_class_from_name(r.label);
          break;
        }
      out.push_back(hit);
    }
    return out;
  };
  // The step takes a list of candidates, so one message is wrapped in a list and the decision is
  // read back from index 0.
  report("new-mail step, 200 rules, 1 message", time_each(rounds, [&](std::size_t i) {
           sink += vyr::ai::notify_new_mail_decisions({quiet[i % quiet.size()]}, rules, NotifyStrictness::Smart,
                                                      classifier)[0].notify;
         }));

  // Phishing score after parsing.
  struct Sample {
    const char* name;
    std::string raw;
  };
  // Repeats the sentence until the body is at least 10 KB, so it ends slightly over that size.
  std::string text_body;
  while (text_body.size() < 10 * 1024) text_body += "请在今天之内核对发票与合同款项。 Please review the attached invoice. ";
  std::string phishy = "<html><body><p>尊敬的客户：您的账户存在异常，请立即点击链接验证密码。</p>";
  // Each anchor's href is an IP address while its visible text shows a different host, giving 80
  // mismatched links for the scorer to find.
  for (int i = 0; i < 80; ++i)
    phishy += "<a href=\"http://203.0.113." + std::to_string(i % 250) + "/login\">https://www.paypal.com/" +
              std::to_string(i) + "</a><br>";
  phishy += "</body></html>";
  const std::vector<Sample> samples = {
      {"newsletter (multipart, ~60 KB HTML)",
       vyr::bench::make_newsletter_eml(vyr::bench::make_newsletter(60 * 1024, 20 * 1024, 7), 7)},
      {"table (HTML only, 200 KB)",
       "From: Reports <r@example.com>\r\nSubject: table\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n" + vyr::bench::make_table_html()},
      {"phishing-style HTML (80 links)",
       "From: \"PayPal Service\" <service@paypa1.com>\r\nReply-To: x@collect.example\r\nSubject: 紧急\r\n"
       "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + phishy},
      {"plain text (10 KB)",
       "From: a@example.com\r\nSubject: 发票\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           text_body},
  };
  // Each sample is parsed once, outside the timed loop, so only the scoring is measured. A sample
  // that does not parse ends the bench with status 1.
  for (const auto& s : samples) {
    auto parsed = vyr::mime::parse_message(s.raw);
    if (!parsed) {
      std::printf("%s: does not parse\n", s.name);
      return 1;
    }
    // Scoring runs fewer times than the notification checks. With the default 20000 rounds that is
    // 1000 calls, and 200 is the floor, reached at or below 4000 rounds.
    const std::size_t n = std::max<std::size_t>(200, rounds / 20);
    std::string label = std::string("phish score: ") + s.name;
    // The label string outlives the report call, so its c_str pointer stays valid.
    report(label.c_str(), time_each(n, [&](std::size_t) { sink += vyr::phish::score_phishing(*parsed).score; }));
  }
  return 0;
}
