// The assistant's search commands: full-text search ranked by bm25, envelopes by id, the
// attachment query language, the search box's unified search (keyword, attachment and semantic
// hits merged, with folder names and a notice), ranked semantic search, the semantic index status
// and the index job commands. No model is needed except the embedding behind the semantic part.
//
// Each step takes the store lock by itself (a blocking wait) and releases it before the next, so
// no step holds it across another or across the query's embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "libs/mail-core/storage/envelopes.hpp"

namespace vyr {

struct AppState;
class AssistantHooks;

namespace ai_commands {

enum class HitSource : std::uint8_t { Keyword, Semantic, Both };
std::string_view hit_source_name(HitSource s);

struct SearchHit {
  std::string message_id;
  double score = 0;
  std::uint32_t rank = 0;  // 1-based
  HitSource source = HitSource::Keyword;
  json::Ordered to_json() const;  // {"messageId","score","rank","source"}
};

// Full-text hits best first (score: bm25 as the store gives it, smaller is better); empty when the
// text has no searchable word, the lock is poisoned or the search fails.
std::vector<SearchHit> keyword_hits(AppState& state, std::string_view text, std::uint32_t limit);
// The attachment query language over the store's filter search; the limit is bounded to 1..200.
std::vector<store::MessageEnvelope> search_by_query(AppState& state, std::string_view text, std::uint32_t limit);
// Envelopes in the order of `ids` (duplicates repeated), unknown and deleted messages left out.
std::vector<store::MessageEnvelope> envelopes_by_ids(AppState& state, const std::vector<std::string>& ids);

enum class SemanticIndexState : std::uint8_t { NoEndpoint, Empty, Partial, Ready, StaleModel };
struct SemanticStatus {
  std::optional<std::string> model;
  SemanticIndexState state = SemanticIndexState::NoEndpoint;
  std::uint32_t indexed = 0;
  std::uint32_t total = 0;
  std::vector<std::string> other_models;
  json::Ordered to_json() const;  // {"model","state","indexed","total","otherModels"}
};
SemanticStatus semantic_index_stats(AppState& state, AssistantHooks* hooks);

enum class UnifiedSource : std::uint8_t { Keyword, Semantic, Attachment };
struct UnifiedHit {
  store::MessageEnvelope envelope;
  std::string folder_name;
  std::vector<UnifiedSource> sources;
  double score = 0;
  std::uint32_t rank = 0;
};
struct UnifiedSearchResult {
  std::string query;
  bool requested_semantic = false;
  std::vector<UnifiedHit> hits;
  bool semantic_used = false;
  std::string notice;
  json::Ordered to_json() const;  // {"query","requestedSemantic","hits","semanticUsed","notice"}
};
// The search box: `limit` absent 60, bounded to 1..200. `hooks` may be null (no semantic part).
UnifiedSearchResult search_unified(AppState& state, AssistantHooks* hooks, std::string_view query, bool semantic,
                                   std::optional<std::uint32_t> limit);

struct SemanticSearchResult {
  std::vector<SearchHit> hits;
  bool semantic_used = false;
  std::string notice;
  json::Ordered to_json() const;  // {"hits","semanticUsed","notice"}
};
// `limit` absent 20, bounded to 1..50.
SemanticSearchResult semantic_search(AppState& state, AssistantHooks* hooks, std::string_view query,
                                     std::optional<std::uint32_t> limit);

// `ai_search`: the limit checked (1..200, default 50), envelopes in full-text rank order.
CommandResponse search_command(AppState& state, std::string_view query, std::optional<std::uint32_t> limit);

// The body for one of the search commands; nothing for another name.
std::optional<CommandBody> search_command_body(std::string_view command);

}  // namespace ai_commands
}  // namespace vyr
