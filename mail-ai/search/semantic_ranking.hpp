// Ranking by meaning: cosine similarity of stored message vectors to a query vector, and the
// reciprocal-rank merge of two rankings. Pure functions behind the hooks' semantic operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"

namespace vyr::ai {

// One candidate: the caller's message key and its vector.
struct VectorEntry {
  std::string id;
  std::vector<float> vector;
};

struct RankedHit {
  std::string id;
  double score = 0;
  std::uint32_t rank = 0;  // 1 for the first hit
  bool operator==(const RankedHit&) const = default;
};

// (id, score) of the candidates whose cosine similarity to `query` is above zero, in candidate
// order. An empty query, another dimension, a zero vector or a NaN score produce nothing.
std::vector<std::pair<std::string, double>> cosine_scores(const std::vector<float>& query,
                                                          const std::vector<VectorEntry>& candidates);
// Best first (ties by id, bytewise), at most max(limit, 1) hits, ranked from 1.
std::vector<RankedHit> semantic_search(const std::vector<float>& query, const std::vector<VectorEntry>& candidates,
                                       std::uint32_t limit);
// Reciprocal-rank fusion: each distinct id of each list adds 1 / (k + its best rank); k not finite
// or not above zero counts as 1. The input scores are not used. Best first, at most 100.
std::vector<RankedHit> merge_ranked(const std::vector<RankedHit>& first, const std::vector<RankedHit>& second,
                                    double k);
// The first 200 Unicode scalar values of the text.
std::string preview_snippet(std::string_view text);
// The answer of the embedding operations while this build has no embedding model.
AiError embedding_unavailable_error();

}  // namespace vyr::ai
