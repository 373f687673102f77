#include "mail-ai/search/semantic_ranking.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vyr::ai {
namespace {

TEST(SemanticSearch, RanksByCosineAndLeavesOutOtherDimensionsZeroAndOpposite) {
  std::vector<VectorEntry> c = {{"e", {2, 0}}, {"b", {0, 1}}, {"c", {-1, 0}}, {"d", {1, 0, 0}}, {"a", {1, 0}},
                                {"z", {0, 0}}, {"n", {std::numeric_limits<float>::quiet_NaN(), 1}}};
  auto hits = semantic_search({1, 0}, c, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (RankedHit{"a", 1.0, 1}));
  EXPECT_EQ(hits[1], (RankedHit{"e", 1.0, 2}));
  EXPECT_TRUE(semantic_search({}, c, 10).empty());
  EXPECT_EQ(semantic_search({1, 0}, c, 0).size(), 1u);
  // A zero query vector scores nothing.
  EXPECT_TRUE(semantic_search({0, 0}, c, 10).empty());
}

TEST(SemanticSearch, EqualScoresPutAPrefixIdBeforeTheLongerOne) {
  auto hits = semantic_search({1, 1}, {{"ab", {1, 1}}, {"a", {2, 2}}, {"b", {1, 0}}}, 5);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[1].id, "ab");
  EXPECT_EQ(hits[2].id, "b");
  EXPECT_NEAR(hits[2].score, std::sqrt(0.5), 1e-12);
}

TEST(MergeRanked, SumsReciprocalRanksOfBothLists) {
  auto m = merge_ranked({{"x", 9, 1}, {"y", 9, 2}}, {{"y", -3, 1}}, 60);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "y");
  EXPECT_DOUBLE_EQ(m[0].score, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ(m[0].rank, 1u);
  EXPECT_EQ(m[1].id, "x");
  EXPECT_DOUBLE_EQ(m[1].score, 1.0 / 61);
  EXPECT_EQ(m[1].rank, 2u);
}

TEST(MergeRanked, KThatIsNotAPositiveNumberCountsAsOne) {
  for (double k : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto m = merge_ranked({{"a", 0, 1}}, {}, k);
    ASSERT_EQ(m.size(), 1u) << k;
    EXPECT_DOUBLE_EQ(m[0].score, 0.5) << k;
  }
  // A subnormal k is a positive number and is used as it is.
  auto m = merge_ranked({{"a", 0, 1}}, {}, std::numeric_limits<double>::denorm_min());
  EXPECT_DOUBLE_EQ(m[0].score, 1.0 / (std::numeric_limits<double>::denorm_min() + 1));
}

TEST(MergeRanked, RepeatedIdCountsOnceWithItsBestRankAndRankZeroCountsOne) {
  auto m = merge_ranked({{"a", 0, 5}, {"b", 0, 3}, {"a", 0, 2}}, {{"c", 0, 0}}, 10);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].id, "c");
  EXPECT_DOUBLE_EQ(m[0].score, 1.0 / 11);
  EXPECT_EQ(m[1].id, "a");
  EXPECT_DOUBLE_EQ(m[1].score, 1.0 / 12);
  EXPECT_EQ(m[2].id, "b");
}

TEST(MergeRanked, KeepsTheBestHundred) {
  std::vector<RankedHit> a, b;
  for (int i = 0; i < 75; ++i) a.push_back({"a" + std::to_string(i), 0, static_cast<std::uint32_t>(i + 1)});
  for (int i = 0; i < 75; ++i) b.push_back({"b" + std::to_string(i), 0, static_cast<std::uint32_t>(i + 1)});
  auto m = merge_ranked(a, b, 60);
  ASSERT_EQ(m.size(), 100u);
  EXPECT_EQ(m.back().rank, 100u);
  // Equal scores fall to byte order: "a0" before "b0", and both ranks 50 kept, both 51 dropped.
  EXPECT_EQ(m[0].id, "a0");
  EXPECT_EQ(m[1].id, "b0");
  EXPECT_EQ(m[99].id, "b49");
}

TEST(PreviewSnippet, CutsAtTwoHundredCharacters) {
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "项";
  EXPECT_EQ(preview_snippet(cjk).size(), 600u);
  EXPECT_EQ(preview_snippet("short"), "short");
}

// Large candidate sets are scored in blocks on several threads: the scores and their order must be
// exactly those of one pass summing each candidate in index order.
TEST(CosineScores, ManyCandidatesScoreExactlyAsOnePass) {
  constexpr std::size_t kDimension = 1024;
  std::mt19937 rng(5);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> query(kDimension);
  for (auto& v : query) v = value(rng);
  std::vector<VectorEntry> candidates(6001);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].id = "m" + std::to_string(i);
    candidates[i].vector.resize(i % 97 == 5 ? kDimension - 1 : kDimension);  // another dimension now and then
    if (i % 101 != 7) {  // and a zero vector now and then
      for (auto& v : candidates[i].vector) v = value(rng);
    }
  }
  std::vector<std::pair<std::string, double>> expected;
  double q = 0;
  for (float a : query) q += double(a) * double(a);
  for (const auto& c : candidates) {
    if (c.vector.size() != query.size()) continue;
    double d = 0, n = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
      d += double(query[i]) * double(c.vector[i]);
      n += double(c.vector[i]) * double(c.vector[i]);
    }
    if (!(n > 0)) continue;
    const double score = d / (std::sqrt(q) * std::sqrt(n));
    if (score > 0) expected.emplace_back(c.id, score);
  }
  EXPECT_EQ(cosine_scores(query, candidates), expected);
  ASSERT_GT(expected.size(), 2000u);
}

}  // namespace
}  // namespace vyr::ai
