// Semantic ranking on the host: cosine scores of 50,000 stored message vectors of dimension 1024
// against one query vector, the best 100 kept (what ai_semantic_search and the "both" branch of
// the unified search rank). Median and p99 over the runs, after one warm-up.
//   mail_ai_ranking [runs=30]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mail-ai/search/semantic_ranking.hpp"

int main(int argc, char** argv) {
  using clock_type = std::chrono::steady_clock;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  constexpr std::size_t kVectors = 50'000, kDimension = 1024;
  std::mt19937 rng(11);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<vyr::ai::VectorEntry> entries(kVectors);
  for (std::size_t i = 0; i < kVectors; ++i) {
    entries[i].id = "acc:INBOX:" + std::to_string(i + 1);
    entries[i].vector.resize(kDimension);
    for (auto& v : entries[i].vector) v = value(rng);
  }
  std::vector<float> query(kDimension);
  for (auto& v : query) v = value(rng);

  std::vector<double> ms;
  std::size_t kept = 0;
  for (int r = 0; r <= runs; ++r) {
    auto t0 = clock_type::now();
    auto hits = vyr::ai::semantic_search(query, entries, 100);
    const double took = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    kept = hits.size();
    if (r > 0) ms.push_back(took);  // the first run warms the caches
  }
  std::sort(ms.begin(), ms.end());
  std::printf("semantic ranking of %zu vectors (dimension %zu), %zu kept: p50 %.1f ms, p99 %.1f ms (%d runs)\n",
              kVectors, kDimension, kept, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], runs);
  return 0;
}
