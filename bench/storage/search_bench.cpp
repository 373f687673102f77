// Search-box benchmark: `ai_search_unified` (the search box's command: keyword hits, envelopes,
// folder names, the answer written as JSON) on a generated store, side by side with notmuch's engine on the same messages.
//
//   bench_search [--messages N] [--dir PATH] [--iterations N] [--no-notmuch] [--only "query class"]
//                [--fresh-only]   (the fresh and repeated rounds alone, for a profile of them)
//
// The store and notmuch's database are generated once into --dir (default /tmp/vyr-search-bench)
// and reused. The store is "lean": the raw messages hold their head and body only (search never
// reads them), so 200,000 messages take about 1 GB instead of 8.
//
// Three figures per query class, each with both engines doing the same work:
// - fresh: a query text never asked before in this process, on both sides (a new text of the class
//   every round). Ours keeps, between searches, each searched word's rows and counts (what a
//   refined or repeated query reuses): before a fresh query the bench drops whatever it kept of
//   that query's words, so the fresh figure is a search whose words were never searched before.
//   What does not depend on the query stays, as notmuch's open database stays: the index's row
//   sizes (the "cold" figure below measures reading them again, as after a start);
// - repeated: the class's own text, asked every round;
// - new mail: the first search of the class's own text after one new message was stored and
//   indexed on both sides (ours through the store as a sync pass writes it; notmuch's engine
//   indexes the same message on its writable handle, the one it searches).
// Beside each figure, the hits of both: the ones answered (at most 60) and every match each
// engine counts (for fresh queries, the median over the class's texts and the smallest).
//
// What makes the comparison fair:
// - the same messages (headers and body) are indexed by both;
// - notmuch's engine runs in this process (libnotmuch, the database opened once), asked for the
//   first 60 messages newest first, each with its id, subject, sender and date read (what a result
//   list shows); ours answers 60 envelopes with their folder names, as the search box asks;
// - the same query semantics: every word a prefix term, all joined by AND, a CJK word a phrase;
// - both are warm (one untimed round of the repeated texts first) and interleaved: every step
//   runs the query on both, which one first alternates, the query classes shuffled anew each
//   round, so machine load and what the previous query left in the processor's caches fall on
//   both alike;
// - notmuch splits CJK text into n-grams (XAPIAN_CJK_NGRAM set at indexing and query time), as a
//   user who reads CJK mail sets it up.
// The hits differ in kind: the store's index holds the first 1000 characters of each column (so a
// word that occurs only deeper in a long body is not found), notmuch indexes whole bodies.
//
// The query classes draw their fresh texts from the generated corpus, each close in frequency to
// the class's own text (the word frequencies the generator draws from are known): a frequent
// prefix, a middling one, two prefixes, a whole word, a CJK pair, 16 words of one message (so
// that both engines have hits), a word in no message.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "bench/common/notmuch_engine.hpp"
#include "bench/storage/generated_mail.hpp"
#include "app/ai/search_bodies.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/fts_rank.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/vectors.hpp"

using namespace vyr;
using namespace vyr::store;
using namespace vyr::bench::mail;

namespace {

struct Options {
  std::uint32_t messages = 200000;
  std::string dir = "/tmp/vyr-search-bench";
  int iterations = 100;
  bool notmuch = true;
  std::string only;  // run only the query class of this name
  bool fresh_only = false;
};

struct Stats {
  double p50_ms, p99_ms;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {bench::sorted_quantile(ms, 0.5), bench::sorted_quantile(ms, 0.99)};
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Q {
  std::string text;     // typed into the search box
  std::string notmuch;  // the same words for notmuch (prefix words as prefix terms)
};

struct QueryClass {
  const char* name;
  Q repeated;
  std::vector<Q> fresh;  // one per round
};

Q words_query(const std::vector<std::string>& words) {
  Q q;
  for (std::size_t i = 0; i < words.size(); ++i) {
    q.text += (i ? " " : "") + words[i];
    q.notmuch += (i ? " AND " : "") + words[i] + "*";
  }
  return q;
}

// The share of the generated words that start with each prefix of `len` bytes (a word's share
// follows from how the generator draws it: index u^3 * count).
std::map<std::string, double> prefix_shares(const Corpus& c, std::size_t len) {
  std::map<std::string, double> out;
  const double n = static_cast<double>(c.words.size());
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const double share = std::cbrt((static_cast<double>(i) + 1) / n) - std::cbrt(static_cast<double>(i) / n);
    out[len ? c.words[i].substr(0, len) : c.words[i]] += share;
  }
  return out;
}

// The `n` keys of `shares` closest in share to `key`'s, `key` and `taken` left out (and added to `taken`).
std::vector<std::string> closest(const std::map<std::string, double>& shares, const std::string& key, std::size_t n,
                                 std::set<std::string>& taken) {
  const double target = std::log(shares.at(key));
  std::vector<std::pair<double, std::string>> by_distance;
  for (const auto& [k, share] : shares)
    if (k != key && !taken.contains(k)) by_distance.push_back({std::abs(std::log(share) - target), k});
  std::sort(by_distance.begin(), by_distance.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < by_distance.size() && out.size() < n; ++i) {
    out.push_back(by_distance[i].second);
    taken.insert(by_distance[i].second);
  }
  taken.insert(key);
  return out;
}

std::vector<QueryClass> query_classes(const Corpus& corpus, std::size_t fresh) {
  std::vector<QueryClass> out;
  std::set<std::string> taken;
  const auto p5 = prefix_shares(corpus, 5), p4 = prefix_shares(corpus, 4), whole = prefix_shares(corpus, 0);
  const std::string frequent = corpus.words[3].substr(0, 5);
  const std::string mid = corpus.words[400].substr(0, 5);
  const std::string second = corpus.words[7].substr(0, 4);
  {
    QueryClass q{"frequent prefix", words_query({frequent}), {}};
    for (const auto& w : closest(p5, frequent, fresh, taken)) q.fresh.push_back(words_query({w}));
    out.push_back(std::move(q));
  }
  {
    QueryClass q{"middling prefix", words_query({mid}), {}};
    for (const auto& w : closest(p5, mid, fresh, taken)) q.fresh.push_back(words_query({w}));
    out.push_back(std::move(q));
  }
  {
    QueryClass q{"two-word prefix", words_query({frequent, second}), {}};
    auto firsts = closest(p5, frequent, fresh, taken);
    std::set<std::string> taken4;
    auto seconds = closest(p4, second, fresh * 2, taken4);
    for (std::size_t i = 0, j = 0; i < firsts.size() && j < seconds.size(); ++i, ++j) {
      // Not two prefixes of one another.
      while (j < seconds.size() && (firsts[i].starts_with(seconds[j]) || seconds[j].starts_with(firsts[i]))) ++j;
      if (j < seconds.size()) q.fresh.push_back(words_query({firsts[i], seconds[j]}));
    }
    out.push_back(std::move(q));
  }
  {
    QueryClass q{"whole word", words_query({corpus.words[40]}), {}};
    std::set<std::string> taken_words;
    for (const auto& w : closest(whole, corpus.words[40], fresh, taken_words)) q.fresh.push_back(words_query({w}));
    out.push_back(std::move(q));
  }
  {
    // Two CJK characters as one phrase; a character's share follows from index u^2 * (count - 1).
    const double n = static_cast<double>(corpus.cjk_chars.size() - 1);
    auto share = [&](std::size_t i) {
      return std::sqrt(std::min(1.0, (static_cast<double>(i) + 1) / n)) - std::sqrt(static_cast<double>(i) / n);
    };
    auto phrase = [&](std::size_t a, std::size_t b) {
      const std::string t = corpus.cjk_chars[a] + corpus.cjk_chars[b];
      return Q{t, "\"" + t + "\""};
    };
    QueryClass q{"cjk phrase", phrase(0, 1), {}};
    const double target = std::log(share(0) * share(1));
    std::vector<std::pair<double, std::pair<std::size_t, std::size_t>>> pairs;
    for (std::size_t a = 0; a < 40; ++a)
      for (std::size_t b = 0; b < 40; ++b)
        if (a != b && !(a == 0 && b == 1) && corpus.cjk_chars[a] != corpus.cjk_chars[b])
          pairs.push_back({std::abs(std::log(share(a) * share(b)) - target), {a, b}});
    std::sort(pairs.begin(), pairs.end());
    std::set<std::string> seen;
    for (const auto& [d, ab] : pairs) {
      if (q.fresh.size() >= fresh) break;
      Q p = phrase(ab.first, ab.second);
      if (seen.insert(p.text).second && p.text != q.repeated.text) q.fresh.push_back(std::move(p));
    }
    out.push_back(std::move(q));
  }
  {
    // 16 words of one live message, from the start of its body (what the store's index holds of
    // it), so that both engines have at least that message.
    QueryClass q{"16 terms", {}, {}};
    std::mt19937_64 rng(42);
    std::vector<std::uint32_t> next_uid(10, 1);
    bool first = true;
    for (std::uint32_t n = 0; q.fresh.size() < fresh && n < 100000; ++n) {
      std::string folder = folder_of(n);
      std::size_t fi = folder == "big" ? 9 : static_cast<std::size_t>(folder[1] - '0');
      GenMessage g = generate(corpus, rng, n, folder, next_uid[fi]++, true);
      if (g.row.deleted || g.body.empty() || static_cast<unsigned char>(g.body[0]) >= 0x80) continue;
      std::vector<std::string> words;
      std::set<std::string> distinct;
      std::string head = g.body.substr(0, 600);
      for (std::size_t at = 0; at < head.size() && words.size() < 16;) {
        std::size_t end = head.find(' ', at);
        if (end == std::string::npos) break;  // the last word may be cut
        std::string w = head.substr(at, end - at);
        if (!w.empty() && distinct.insert(w).second) words.push_back(w);
        at = end + 1;
      }
      if (words.size() < 16) continue;
      if (first) q.repeated = words_query(words);
      else q.fresh.push_back(words_query(words));
      first = false;
    }
    out.push_back(std::move(q));
  }
  {
    QueryClass q{"no hit", words_query({"zzqqxxyy"}), {}};
    std::mt19937 rng(3);
    std::set<std::string> seen;
    while (q.fresh.size() < fresh) {
      std::string w = "zzqx";
      for (int i = 0; i < 4; ++i) w += static_cast<char>('a' + rng() % 26);
      if (seen.insert(w).second) q.fresh.push_back(words_query({w}));
    }
    out.push_back(std::move(q));
  }
  return out;
}

// The phrases of an FTS5 MATCH text as fts_match_query writes it.
std::vector<std::string> phrases_of(const std::string& match) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    std::size_t next = match.find(" AND ", at);
    out.push_back(match.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 5;
  }
}

struct Side {
  std::vector<double> ms;
  std::vector<std::size_t> answered;
  std::vector<std::int64_t> matches;
};

std::string hits_text(const Side& s) {
  if (s.answered.empty()) return "-";
  auto a = s.answered;
  auto m = s.matches;
  std::sort(a.begin(), a.end());
  std::sort(m.begin(), m.end());
  auto human = [](std::int64_t v) {
    char b[32];
    if (v >= 10000) std::snprintf(b, sizeof b, "%lldk", static_cast<long long>(v / 1000));
    else std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    return std::string(b);
  };
  std::string out = std::to_string(a[a.size() / 2]) + "/" + human(m[m.size() / 2]);
  if (m.size() > 1) out += " (min " + std::to_string(a.front()) + "/" + human(m.front()) + ")";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc) o.messages = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
    else if (a == "--iterations" && i + 1 < argc) o.iterations = std::stoi(argv[++i]);
    else if (a == "--no-notmuch") o.notmuch = false;
    else if (a == "--only" && i + 1 < argc) o.only = argv[++i];
    else if (a == "--fresh-only") o.fresh_only = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("XAPIAN_CJK_NGRAM", "1", 1);
  fs::create_directories(o.dir);
  std::string path = o.dir + "/vyr-mail.db";
  Corpus corpus = make_corpus();
  {
    bool ok = false;
    if (fs::exists(path)) {
      Connection db = must(open_store(path), "open_store");
      // A run that was stopped before its end left the messages it added: they go first (a range
      // of the primary key, not a scan of every message).
      must(execute(db, "DELETE FROM messages WHERE id >= 'bench-new-' AND id < 'bench-new.'"), "clean up");
      ok = must(count_messages(db), "count") == static_cast<std::int64_t>(o.messages);
    }
    if (!ok) build_store(o.messages, path, corpus, true);
  }
  std::string config;
  if (o.notmuch) config = prepare_notmuch(o.messages, o.dir, corpus);
  auto state = std::make_shared<AppState>(must(open_store(path), "open_store"));
  std::printf("store: %u messages, file %.1f MB; load average %s\n", o.messages,
              static_cast<double>(fs::file_size(path)) / 1e6, load_average().c_str());
#ifdef VYR_HAVE_LIBNOTMUCH
  std::optional<bench::NotmuchEngine> engine;
  if (o.notmuch) {
    engine.emplace(config, true);
    // The same for notmuch's side: the files a stopped run added, and their index entries.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(o.dir + "/maildir/cur", ec)) {
      const std::string file = e.path().string();
      if (e.path().filename().string().starts_with("bench-new-")) {
        engine->remove_message(file);
        fs::remove(file);
      }
    }
  }
#endif
  std::vector<QueryClass> qs = query_classes(corpus, static_cast<std::size_t>(std::max(o.iterations, 1)));
  if (!o.only.empty()) std::erase_if(qs, [&](const QueryClass& q) { return o.only != q.name; });
  const std::size_t nq = qs.size();
  enum Column { kFresh, kRepeated, kNewMail, kColumns };
  const char* column_names[kColumns] = {"fresh", "repeated", "new mail"};
  // [column][class]: ours and notmuch.
  std::vector<std::vector<Side>> ours(kColumns, std::vector<Side>(nq)), theirs(kColumns, std::vector<Side>(nq));
  std::vector<Side> cold(nq);
  // The search box's command as the page calls it (limit 60, no semantic part), its answer
  // written as the JSON the page receives.
  std::size_t sink = 0;
  auto ours_once = [&](const std::string& text) -> std::size_t {
    auto r = ai_commands::search_unified(*state, nullptr, text, false, 60);
    sink += CommandResponse::success(r.to_json()).to_json().size();
    return r.hits.size();
  };
  auto timed = [](auto&& fn) {
    auto t = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  // One step: the same query on both sides, which one first alternating.
  auto both = [&](int step, const Q& q, Side* mine, Side* peer, const std::function<void()>& before_ours) {
    auto run_ours = [&] {
      if (before_ours) before_ours();
      std::size_t n = 0;
      double t = timed([&] { n = ours_once(q.text); });
      if (mine) {
        mine->ms.push_back(t);
        mine->answered.push_back(n);
      }
    };
    auto run_theirs = [&] {
#ifdef VYR_HAVE_LIBNOTMUCH
      if (engine) {
        std::size_t n = 0;
        double t = timed([&] { n = engine->search(q.notmuch, 60); });
        if (peer) {
          peer->ms.push_back(t);
          peer->answered.push_back(n);
        }
      }
#endif
    };
    if (step % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  };
  auto forget_words = [&](const std::string& text) {
    if (auto m = fts_match_query(text)) {
      auto [db, marked] = state->store.lock();
      forget_fts_phrases(*db, phrases_of(*m));
    }
  };
  std::mt19937 shuffle_rng(5);
  std::vector<std::size_t> order(nq);
  for (std::size_t i = 0; i < nq; ++i) order[i] = i;
  std::printf("fresh and repeated rounds: load average %s\n", load_average().c_str());
  int step = 0;
  for (int round = -1; round < o.iterations; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (std::size_t i : order) {
      if (round >= 0 && static_cast<std::size_t>(round) < qs[i].fresh.size()) {
        const Q& q = qs[i].fresh[static_cast<std::size_t>(round)];
        both(step++, q, &ours[kFresh][i], &theirs[kFresh][i], [&] { forget_words(q.text); });
      }
      both(step++, qs[i].repeated, round >= 0 ? &ours[kRepeated][i] : nullptr,
           round >= 0 ? &theirs[kRepeated][i] : nullptr, nullptr);
    }
  }
  if (o.fresh_only) {
    for (std::size_t i = 0; i < nq; ++i) {
      Stats a = stats_of(ours[kFresh][i].ms), b = stats_of(ours[kRepeated][i].ms);
      std::printf("%-16s fresh %6.2f ms %6.2f ms  repeated %6.2f ms %6.2f ms\n", qs[i].name, a.p50_ms, a.p99_ms,
                  b.p50_ms, b.p99_ms);
    }
    return sink == 0 ? 1 : 0;
  }
  // New mail: one message stored and indexed on both sides, then the class's own text on both.
  std::int64_t next_uid = 0;
  {
    auto [db, marked] = state->store.lock();
    next_uid = must(query_one<std::int64_t>(*db, "SELECT max(uid)+1 FROM messages", {},
                                            [](const Row& r) { return r.i64(0); }),
                    "uid");
  }
  std::vector<std::string> added_files;
  std::mt19937 word_rng(11);
  auto store_one = [&] {
    const std::string id = "bench-new-" + std::to_string(next_uid);
    const std::string subject = "bench " + corpus.words[word_rng() % 200];
    std::string body;
    for (int w = 0; w < 60; ++w) body += corpus.words[word_rng() % corpus.words.size()] + " ";
    {
      auto [db, marked] = state->store.lock();
      must(execute(*db,
                   "INSERT INTO messages (id, account_id, folder_id, uid, message_id, subject, from_name, from_addr,"
                   " to_addr, date, raw) SELECT ?1, account_id, folder_id, ?2, ?1, ?3, from_name, ?4,"
                   " 'me@example.com', date, raw FROM messages ORDER BY rowid LIMIT 1",
                   {id, next_uid, subject, corpus.senders[0]}),
           "insert");
      must(index_message_fts(*db, id, subject, corpus.senders[0], "me@example.com", body, body.substr(0, 120)),
           "index");
    }
#ifdef VYR_HAVE_LIBNOTMUCH
    if (engine) {
      const std::string file = o.dir + "/maildir/cur/" + id + ".bench:2,S";
      {
        std::ofstream f(file, std::ios::binary);
        f << "Message-ID: <" << id << "@example.com>\r\nFrom: Sender <" << corpus.senders[0]
          << ">\r\nTo: me@example.com\r\nSubject: " << subject << "\r\nDate: Tue, 2 Jan 2024 00:00:00 +0000\r\n"
          << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << body << "\r\n";
      }
      if (!engine->add_message(file)) {
        std::fprintf(stderr, "notmuch could not index %s\n", file.c_str());
        std::exit(1);
      }
      added_files.push_back(file);
    }
#endif
    ++next_uid;
  };
  std::printf("new-mail rounds: load average %s\n", load_average().c_str());
  for (int round = 0; round < o.iterations; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (std::size_t i : order) {
      store_one();
      both(step++, qs[i].repeated, &ours[kNewMail][i], &theirs[kNewMail][i], nullptr);
    }
  }
  // Ours alone: the first search after a start (everything the ranking keeps between searches,
  // the index's row sizes too, read again).
  const int cold_rounds = std::max(5, o.iterations / 5);
  for (int round = 0; round < cold_rounds; ++round) {
    for (std::size_t i = 0; i < nq; ++i) {
      {
        auto [db, marked] = state->store.lock();
        forget_fts_rank_state(*db);
      }
      cold[i].ms.push_back(timed([&] { ours_once(qs[i].repeated.text); }));
    }
  }
  std::printf("timed rounds done: load average %s\n", load_average().c_str());
  // Every match each engine counts (after the timed rounds, so that counting warms nothing).
  auto count_ours = [&](const std::string& text) -> std::int64_t {
    auto m = fts_match_query(text);
    if (!m) return 0;
    auto [db, marked] = state->store.lock();
    return must(query_one<std::int64_t>(*db,
                                        "SELECT count(*) FROM fts JOIN fts_index i ON i.fts_rowid = fts.rowid"
                                        " JOIN messages g ON g.id = i.message_pk WHERE fts MATCH ?1 AND g.deleted = 0",
                                        {*m}, [](const Row& r) { return r.i64(0); }),
                "count");
  };
  for (std::size_t i = 0; i < nq; ++i) {
    for (std::size_t k = 0; k < ours[kFresh][i].ms.size(); ++k) {
      ours[kFresh][i].matches.push_back(count_ours(qs[i].fresh[k].text));
#ifdef VYR_HAVE_LIBNOTMUCH
      if (engine) theirs[kFresh][i].matches.push_back(engine->count(qs[i].fresh[k].notmuch));
#endif
    }
    for (Column c : {kRepeated, kNewMail}) {
      ours[c][i].matches.push_back(count_ours(qs[i].repeated.text));
#ifdef VYR_HAVE_LIBNOTMUCH
      if (engine) theirs[c][i].matches.push_back(engine->count(qs[i].repeated.notmuch));
#endif
    }
  }
  std::printf("\nhits: answered/every match counted, median over the texts (and the smallest); times p50 and p99\n");
  for (int c = 0; c < kColumns; ++c) {
    std::printf("\n%-9s %-16s %9s %9s %11s %9s %8s  %-24s %-24s\n", column_names[c], "query class", "ours p50",
                "p99", "notmuch p50", "p99", "nm/ours", "ours hits", "notmuch hits");
    for (std::size_t i = 0; i < nq; ++i) {
      Stats a = stats_of(ours[c][i].ms);
      Stats b = theirs[c][i].ms.empty() ? Stats{0, 0} : stats_of(theirs[c][i].ms);
      std::printf("%-9s %-16s %6.2f ms %6.2f ms %8.2f ms %6.2f ms %8.2f  %-24s %-24s\n", "", qs[i].name, a.p50_ms,
                  a.p99_ms, b.p50_ms, b.p99_ms, a.p50_ms > 0 && b.p50_ms > 0 ? b.p50_ms / a.p50_ms : 0.0,
                  hits_text(ours[c][i]).c_str(), hits_text(theirs[c][i]).c_str());
    }
  }
  std::printf("\nours alone, first search after a start (row sizes and kept rows read again)\n");
  for (std::size_t i = 0; i < nq; ++i) {
    Stats s = stats_of(cold[i].ms);
    std::printf("          %-16s %6.2f ms %6.2f ms\n", qs[i].name, s.p50_ms, s.p99_ms);
  }
  std::printf("load average at the end %s\n", load_average().c_str());
  {
    // The store and notmuch's database are reused by the next run: the messages added here go again.
    auto [db, marked] = state->store.lock();
    must(execute(*db, "DELETE FROM messages WHERE id >= 'bench-new-' AND id < 'bench-new.'"), "clean up");
  }
#ifdef VYR_HAVE_LIBNOTMUCH
  for (const auto& f : added_files) {
    if (engine) engine->remove_message(f);
    fs::remove(f);
  }
#endif
  return sink == 0 ? 1 : 0;
}
