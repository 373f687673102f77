#include "mail-ai/search/semantic_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "libs/common/utf8.hpp"

namespace vyr::ai {
namespace {

// Higher score first; equal scores by id in byte order (a prefix before the longer id).
bool better(const RankedHit& a, const RankedHit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

void number(std::vector<RankedHit>& hits) {
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = static_cast<std::uint32_t>(i + 1);
}

}  // namespace

namespace {

// The query's squared norm, in index order.
double squared_norm(const std::vector<float>& v) {
  double q = 0;
  for (float x : v) q += static_cast<double>(x) * static_cast<double>(x);
  return q;
}

// Dot products with the query and squared norms of `lanes` candidates at once. Each candidate keeps
// its own accumulators, added in index order, so its sums are exactly those of a loop over it
// alone; running several independent sums side by side is what makes it fast (one sum waits on
// its previous addition).
template <std::size_t lanes>
void dot_and_norm(const std::vector<float>& query, const float* const* vectors, double* dot, double* norm) {
  double d[lanes] = {}, n[lanes] = {};
  for (std::size_t i = 0; i < query.size(); ++i) {
    const double a = query[i];
    for (std::size_t l = 0; l < lanes; ++l) {
      const double b = vectors[l][i];
      d[l] += a * b;
      n[l] += b * b;
    }
  }
  for (std::size_t l = 0; l < lanes; ++l) {
    dot[l] = d[l];
    norm[l] = n[l];
  }
}

}  // namespace

std::vector<std::pair<std::string, double>> cosine_scores(const std::vector<float>& query,
                                                          const std::vector<VectorEntry>& candidates) {
  std::vector<std::pair<std::string, double>> out;
  if (query.empty()) return out;
  const double q = squared_norm(query);
  if (!(q > 0)) return out;  // every score would be 0
  const double query_length = std::sqrt(q);
  // The candidates of the query's dimension, in order; others score nothing.
  std::vector<const VectorEntry*> usable;
  usable.reserve(candidates.size());
  for (const auto& c : candidates)
    if (c.vector.size() == query.size()) usable.push_back(&c);

  // Blocks of candidates are scored on up to four threads; each block's results keep candidate
  // order and the blocks are joined in order, so the output is the same as one pass.
  constexpr std::size_t kLanes = 8;
  auto score_range = [&](std::size_t begin, std::size_t end, std::vector<std::pair<std::string, double>>& into) {
    double dot[kLanes], norm[kLanes];
    const float* vectors[kLanes];
    for (std::size_t start = begin; start < end; start += kLanes) {
      const std::size_t count = std::min(kLanes, end - start);
      for (std::size_t l = 0; l < kLanes; ++l) vectors[l] = usable[start + std::min(l, count - 1)]->vector.data();
      dot_and_norm<kLanes>(query, vectors, dot, norm);
      for (std::size_t l = 0; l < count; ++l) {
        if (!(norm[l] > 0)) continue;
        const double score = dot[l] / (query_length * std::sqrt(norm[l]));
        if (score > 0) into.emplace_back(usable[start + l]->id, score);  // NaN compares false and is left out
      }
    }
  };
  const std::size_t work = usable.size() * query.size();
  const std::size_t threads =
      work < (std::size_t{1} << 22) ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (threads == 1) {
    score_range(0, usable.size(), out);
    return out;
  }
  std::vector<std::vector<std::pair<std::string, double>>> parts(threads);
  const std::size_t per = (usable.size() / threads + kLanes) / kLanes * kLanes;
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      const std::size_t begin = std::min(usable.size(), t * per), end = std::min(usable.size(), (t + 1) * per);
      workers.emplace_back([&, begin, end, t] { score_range(begin, end, parts[t]); });
    }
    score_range(0, std::min(usable.size(), per), parts[0]);
  }  // joined
  for (auto& part : parts) {
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::vector<RankedHit> semantic_search(const std::vector<float>& query, const std::vector<VectorEntry>& candidates,
                                       std::uint32_t limit) {
  std::vector<RankedHit> hits;
  for (auto& [id, score] : cosine_scores(query, candidates)) hits.push_back({std::move(id), score, 0});
  // Only the best `limit` are ordered (score, then id: no two hits compare equal unless they are
  // the same id with the same score, so the order is the full sort's).
  const std::size_t keep = std::min<std::size_t>(hits.size(), std::max<std::uint32_t>(limit, 1));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
  hits.resize(keep);
  number(hits);
  return hits;
}

std::vector<RankedHit> merge_ranked(const std::vector<RankedHit>& first, const std::vector<RankedHit>& second,
                                    double k) {
  const double kk = std::isfinite(k) && k > 0 ? k : 1.0;
  std::vector<RankedHit> merged;
  std::unordered_map<std::string, std::size_t> at;  // id -> position in merged
  for (const auto* list : {&first, &second}) {
    // Each id once per list, with its best rank (0 counts as 1), in first-seen order.
    std::vector<std::pair<std::string, std::uint32_t>> distinct;
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& h : *list) {
      std::uint32_t rank = std::max<std::uint32_t>(h.rank, 1);
      auto [it, fresh] = seen.try_emplace(h.id, distinct.size());
      if (fresh) distinct.emplace_back(h.id, rank);
      else distinct[it->second].second = std::min(distinct[it->second].second, rank);
    }
    for (auto& [id, rank] : distinct) {
      auto [it, fresh] = at.try_emplace(id, merged.size());
      if (fresh) merged.push_back({id, 0.0, 0});
      merged[it->second].score += 1.0 / (kk + static_cast<double>(rank));
    }
  }
  std::stable_sort(merged.begin(), merged.end(), better);
  if (merged.size() > 100) merged.resize(100);
  number(merged);
  return merged;
}

std::string preview_snippet(std::string_view text) { return std::string(utf8::cut_scalars(text, 200)); }

AiError embedding_unavailable_error() { return AiError{"AI_NOT_AVAILABLE", "当前构建未包含 AI 助手模块，AI 功能未启用"}; }

}  // namespace vyr::ai
