// Search-box benchmark: `ai_search_unified` (the search box's command: keyword hits, envelopes,
// folder names, the answer written as JSON) on a generated store, side by side with notmuch's engine on the same messages.
//
//   bench_search [--messages N] [--dir PATH] [--iterations N] [--no-notmuch] [--only "query class"]
//
// The store and notmuch's database are generated once into --dir (default /tmp/vyr-search-bench)
// and reused. The store is "lean": the raw messages hold their head and body only (search never
// reads them), so 200,000 messages take about 1 GB instead of 8.
//
// What makes the comparison fair:
// - the same messages (headers and body) are indexed by both;
// - notmuch's engine runs in this process (libnotmuch, the database opened once), asked for the
//   first 60 messages newest first, each with its id, subject, sender and date read (what a result
//   list shows); ours answers 60 envelopes with their folder names, as the search box asks;
// - both are warm (one untimed round first) and interleaved: every round runs each query on both,
//   ours first in even rounds and notmuch first in odd ones, the query classes shuffled anew each
//   round, so machine load and what the previous query left in the processor's caches fall on
//   both alike;
// - notmuch splits CJK text into n-grams (XAPIAN_CJK_NGRAM set at indexing and query time), as a
//   user who reads CJK mail sets it up;
// - ours keeps, between searches, the index's row sizes and each searched word's rows with its
//   count in each (what a refined query reuses), so the repeated figure is served from those;
//   it is also timed, after the interleaved rounds, as the first search after one new message
//   was stored and indexed ("new mail", what follows every sync pass that brings mail), and as
//   the first search with nothing kept between searches ("cold": the row sizes and each word's
//   rows read again from the index, as after a start);
// - hits of both are printed beside the times: the ones answered, and every match each engine
//   counts. They differ in kind: the store's index holds the first 1000 characters of each column
//   (so a word that occurs only deeper in a long body is not found), notmuch indexes whole bodies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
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
};

struct Stats {
  double p50_ms, p99_ms;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {bench::sorted_quantile(ms, 0.5), bench::sorted_quantile(ms, 0.99)};
}

struct Q {
  const char* name;
  std::string text;     // typed into the search box
  std::string notmuch;  // the same words for notmuch (prefix words as prefix terms)
};

std::vector<Q> queries(const Corpus& corpus) {
  std::string sixteen, sixteen_nm;
  for (int i = 0; i < 16; ++i) {
    sixteen += corpus.words[static_cast<std::size_t>(i)] + " ";
    sixteen_nm += (i ? " AND " : "") + corpus.words[static_cast<std::size_t>(i)] + "*";
  }
  std::string frequent = corpus.words[3].substr(0, 5);
  std::string mid = corpus.words[400].substr(0, 5);
  std::string second = corpus.words[7].substr(0, 4);
  std::string cjk = corpus.cjk_chars[0] + corpus.cjk_chars[1];
  return {
      {"frequent prefix", frequent, frequent + "*"},
      {"middling prefix", mid, mid + "*"},
      {"two-word prefix", frequent + " " + second, frequent + "* AND " + second + "*"},
      {"whole word", corpus.words[40], corpus.words[40] + "*"},
      {"cjk phrase", cjk, "\"" + cjk + "\""},
      {"16 terms", sixteen, sixteen_nm},
      {"no hit", "zzqqxxyy", "zzqqxxyy*"},
  };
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
      ok = must(count_messages(db), "count") == static_cast<std::int64_t>(o.messages);
    }
    if (!ok) build_store(o.messages, path, corpus, true);
  }
  std::string config;
  if (o.notmuch) config = prepare_notmuch(o.messages, o.dir, corpus);
  auto state = std::make_shared<AppState>(must(open_store(path), "open_store"));
  std::printf("store: %u messages, file %.1f MB\n", o.messages, static_cast<double>(fs::file_size(path)) / 1e6);
#ifdef VYR_HAVE_LIBNOTMUCH
  std::optional<bench::NotmuchEngine> engine;
  if (o.notmuch) engine.emplace(config);
#endif
  std::vector<Q> qs = queries(corpus);
  if (!o.only.empty()) std::erase_if(qs, [&](const Q& q) { return o.only != q.name; });
  const std::size_t nq = qs.size();
  std::vector<std::vector<double>> ours_ms(nq), changed_ms(nq), cold_ms(nq), nm_ms(nq);
  std::vector<std::size_t> ours_hits(nq), nm_hits(nq);
  // The search box's command as the page calls it (limit 60, no semantic part), its answer
  // written as the JSON the page receives.
  std::size_t sink = 0;
  auto ours_once = [&](const Q& q) -> std::size_t {
    auto r = ai_commands::search_unified(*state, nullptr, q.text, false, 60);
    sink += CommandResponse::success(r.to_json()).to_json().size();
    return r.hits.size();
  };
  auto timed = [](auto&& fn) {
    auto t = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  std::mt19937 shuffle_rng(5);
  std::vector<std::size_t> order(nq);
  for (std::size_t i = 0; i < nq; ++i) order[i] = i;
  for (int round = -1; round < o.iterations; ++round) {
    // The query classes in another order every round, so that no class always follows the same
    // (heavier or lighter) one.
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (std::size_t i : order) {
      auto ours = [&] {
        double t = timed([&] { ours_hits[i] = ours_once(qs[i]); });
        if (round >= 0) ours_ms[i].push_back(t);
      };
      auto theirs = [&] {
#ifdef VYR_HAVE_LIBNOTMUCH
        if (engine) {
          double t = timed([&] { nm_hits[i] = engine->search(qs[i].notmuch, 60); });
          if (round >= 0) nm_ms[i].push_back(t);
        }
#endif
      };
      // Whoever runs right after the other's heavier query finds the processor's caches full of
      // the other's data: the order changes every round.
      if (round % 2 == 0) {
        ours();
        theirs();
      } else {
        theirs();
        ours();
      }
    }
  }
  // Then ours alone as the first search after a change of the store, of two kinds:
  // - "new mail": one message stored and indexed (what every sync pass that brings mail does);
  //   the ranking keeps what it read and reads only the rows added;
  // - "cold": everything the ranking keeps between searches (the index's row sizes, each word's
  //   rows and counts) dropped and read again, as for the first search after the application starts.
  std::int64_t next_uid = 0;
  {
    auto [db, marked] = state->store.lock();
    next_uid = must(query_one<std::int64_t>(*db, "SELECT max(uid)+1 FROM messages", {},
                                            [](const Row& r) { return r.i64(0); }),
                    "uid");
  }
  std::mt19937 word_rng(11);
  auto store_one = [&] {
    auto [db, marked] = state->store.lock();
    const std::string id = "bench-new-" + std::to_string(next_uid);
    must(execute(*db,
                 "INSERT INTO messages (id, account_id, folder_id, uid, message_id, subject, from_name, from_addr,"
                 " to_addr, date, raw) SELECT ?1, account_id, folder_id, ?2, ?1, subject, from_name, from_addr,"
                 " to_addr, date, raw FROM messages ORDER BY rowid LIMIT 1",
                 {id, next_uid}),
         "insert");
    ++next_uid;
    std::string body;
    for (int w = 0; w < 60; ++w) body += corpus.words[word_rng() % corpus.words.size()] + " ";
    must(index_message_fts(*db, id, "bench " + corpus.words[word_rng() % 200], corpus.senders[0], "me@example.com",
                           body, body.substr(0, 120)),
         "index");
  };
  for (int round = 0; round < o.iterations; ++round) {
    for (std::size_t i = 0; i < nq; ++i) {
      store_one();
      changed_ms[i].push_back(timed([&] { ours_once(qs[i]); }));
    }
  }
  for (int round = 0; round < o.iterations; ++round) {
    for (std::size_t i = 0; i < nq; ++i) {
      {
        auto [db, marked] = state->store.lock();
        forget_fts_rank_state(*db);
      }
      cold_ms[i].push_back(timed([&] { ours_once(qs[i]); }));
    }
  }
  std::printf("%-18s %10s %10s %12s | %10s %10s | %10s %10s | %10s %10s %12s | %s\n", "query", "ours p50", "p99",
              "hits", "new mail", "p99", "cold p50", "p99", "notmuch p50", "p99", "hits",
              "p50 ratio notmuch/ours (repeated, new mail)");
  for (std::size_t i = 0; i < nq; ++i) {
    Stats a = stats_of(ours_ms[i]);
    std::int64_t total = 0;
    if (auto m = fts_match_query(qs[i].text)) {
      auto [db, marked] = state->store.lock();
      total = must(query_one<std::int64_t>(*db, "SELECT count(*) FROM fts WHERE fts MATCH ?1", {*m},
                                           [](const Row& r) { return r.i64(0); }),
                   "count");
    }
    char ours[32], theirs[32];
    std::snprintf(ours, sizeof ours, "%zu/%lld", ours_hits[i], static_cast<long long>(total));
    Stats b{0, 0};
    theirs[0] = 0;
#ifdef VYR_HAVE_LIBNOTMUCH
    if (engine) {
      b = stats_of(nm_ms[i]);
      std::snprintf(theirs, sizeof theirs, "%zu/%u", nm_hits[i], engine->count(qs[i].notmuch));
    }
#endif
    Stats n = stats_of(changed_ms[i]);
    Stats c = stats_of(cold_ms[i]);
    std::printf("%-18s %8.2f ms %7.2f ms %12s | %8.2f ms %7.2f ms | %8.2f ms %7.2f ms | %8.2f ms %7.2f ms %12s | %.2f %.2f\n",
                qs[i].name, a.p50_ms, a.p99_ms, ours, n.p50_ms, n.p99_ms, c.p50_ms, c.p99_ms, b.p50_ms, b.p99_ms,
                theirs, b.p50_ms > 0 ? b.p50_ms / a.p50_ms : 0.0, b.p50_ms > 0 ? b.p50_ms / n.p50_ms : 0.0);
  }
  {
    // The store is reused by the next run: the messages added here go again.
    auto [db, marked] = state->store.lock();
    must(execute(*db, "DELETE FROM messages WHERE id LIKE 'bench-new-%'"), "clean up");
  }
  return sink == 0 ? 1 : 0;
}
