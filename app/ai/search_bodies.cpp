/*
 * Serves the assistant's search commands. It runs keyword full-text search, filter and attachment
 * query search, and semantic search over stored vectors with the hooks' embeddings. Every store
 * access goes through the store mutex, and a poisoned lock yields an empty or fallback value
 * instead of an error, except in search_command. search_unified gathers ids from its keyword,
 * attachment and semantic stages into a HitCollector in first-seen order, then loads envelopes and
 * folder names once and drops messages that are gone or deleted. search_command_body maps command
 * names to handlers; the unified and semantic searches run on the blocking pool.
 */
#include "app/ai/search_bodies.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "app/state.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/filter_search.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/vectors.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"
#include "mail-ai/search/search_query.hpp"

namespace vyr::ai_commands {
namespace {

// Upper bound for the limits of most commands here; semantic_search uses 50 instead.
constexpr std::uint32_t kMaxLimit = 200;

// Absent takes the default, 0 becomes 1, and anything above `most` is clamped. For example, 500
// with most 200 gives 200, and nullopt with absent 60 gives 60.
std::uint32_t bounded(std::optional<std::uint32_t> limit, std::uint32_t absent, std::uint32_t most) {
  std::uint32_t v = limit.value_or(absent);
  return v == 0 ? 1 : v > most ? most : v;
}

// Runs `step(conn)` under the store lock; `fallback` when the lock is poisoned.
template <class T, class Step>
T locked_or(AppState& state, T fallback, Step step) {
  // The fallback is moved out, so it is used at most once per call.
  return state.store.with_lock([&](store::Connection& conn) -> T { return step(conn); },
                               [&]() -> T { return std::move(fallback); });
}

json::Ordered envelopes_json(const std::vector<store::MessageEnvelope>& list) {
  json::Ordered out = json::Ordered::array();
  for (const auto& e : list) out.push_back(store::to_json(e));
  return out;
}

std::string_view state_name(SemanticIndexState s) {
  switch (s) {
    case SemanticIndexState::NoEndpoint: return "noEndpoint";
    case SemanticIndexState::Empty: return "empty";
    case SemanticIndexState::Partial: return "partial";
    case SemanticIndexState::Ready: return "ready";
    case SemanticIndexState::StaleModel: return "staleModel";
  }
  return "noEndpoint";
}

std::string_view unified_source_name(UnifiedSource s) {
  switch (s) {
    case UnifiedSource::Keyword: return "keyword";
    case UnifiedSource::Semantic: return "semantic";
    case UnifiedSource::Attachment: return "attachment";
  }
  return "keyword";
}

// The semantic part of a search: its hits, or the notice that says why there are none.
struct SemanticStage {
  std::vector<ai::RankedHit> hits;
  std::string notice;  // "" when the hits stand
};

// Cheap checks come first: the index state alone settles the NoEndpoint, Empty and StaleModel
// cases before any embedding is requested. Only the vector load and the liveness filter run under
// the lock; the embedding and the ranking happen outside it.
SemanticStage run_semantic_stage(AppState& state, AssistantHooks* hooks, std::string_view text, std::uint32_t n) {
  SemanticStatus status = semantic_index_stats(state, hooks);
  switch (status.state) {
    case SemanticIndexState::NoEndpoint: return {{}, "semantic-off"};
    case SemanticIndexState::Empty: return {{}, "index-not-ready"};
    case SemanticIndexState::StaleModel: return {{}, "index-rebuild-needed"};
    case SemanticIndexState::Partial:
    case SemanticIndexState::Ready: break;
  }
  auto query = hooks->embed_query(std::string(text));
  if (!query) return {{}, "semantic-query-failed"};
  struct Loaded {
    bool poisoned = false;
    std::vector<ai::VectorEntry> candidates;
  };
  // The fallback's poisoned flag is the only thing that tells a failed lock apart from a load that
  // found nothing.
  Loaded loaded = locked_or(state, Loaded{true, {}}, [&](store::Connection& conn) {
    Loaded l;
    // Dereferencing the model is sound here, because semantic_index_stats sets Partial or Ready
    // only when a model exists.
    auto rows = store::load_vectors(conn, *status.model, n);
    // A failed vector load returns no candidates, which surfaces below as "index-not-ready".
    if (!rows) return l;
    // A message marked deleted is no longer a result, whatever vector it left behind.
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.message_pk);
    auto found = store::live_message_ids(conn, ids);
    std::unordered_set<std::string> live;
    // If the liveness lookup fails, the live set stays empty, so every candidate is dropped.
    if (found) live.insert(std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    for (auto& r : *rows)
      if (live.contains(r.message_pk)) l.candidates.push_back({std::move(r.message_pk), std::move(r.vec)});
    return l;
  });
  if (loaded.poisoned) return {{}, "storage-unavailable"};
  // Covers both an empty load and a load whose messages are all deleted.
  if (loaded.candidates.empty()) return {{}, "index-not-ready"};
  auto hits = hooks->semantic_search(*query, loaded.candidates, n);
  if (!hits) return {{}, "semantic-query-failed"};
  return {std::move(*hits), ""};
}

// The working set of one unified search: ids in first-seen order with their sources and the score
// of the source that found them first.
struct HitCollector {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<UnifiedSource>> sources;
  std::unordered_map<std::string, double> scores;

  // Only the first source's score is kept; later sources only add themselves to the id's source
  // list, once each. For example, Keyword with 3.2 and then Semantic with 0.8 gives score 3.2 and
  // sources [Keyword, Semantic].
  void add(const std::string& id, UnifiedSource source, double score) {
    auto [it, fresh] = sources.try_emplace(id);
    if (fresh) {
      order.push_back(id);
      scores.emplace(id, score);
    }
    auto& list = it->second;
    if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
  }
};

std::unordered_map<std::string, std::string> folder_names(AppState& state, const std::vector<std::string>& ids) {
  using Names = std::unordered_map<std::string, std::string>;
  // No ids means no lock is taken.
  if (ids.empty()) return {};
  return locked_or(state, Names{}, [&](store::Connection& conn) {
    Names names;
    // emplace keeps the first name if the store answers an id twice.
    for (auto& [id, name] : store::message_folder_names(conn, ids)) names.emplace(std::move(id), std::move(name));
    return names;
  });
}

// The process-wide record of the semantic index job. Nothing starts a job in this build, so it
// stays at its zero state; cancel and progress still read it as they would a running job.
struct IndexJobState {
  struct Handle {
    std::atomic<bool> cancel{false};
  };
  MarkedMutex<std::shared_ptr<Handle>> job;
  MarkedMutex<std::string> last_error;
  std::atomic<std::uint32_t> job_id{0}, done{0}, total{0};
  std::atomic<bool> running{false};
};

// Function-local static, created on first use and shared by the snapshot and the cancel.
IndexJobState& index_job() {
  static IndexJobState s;
  return s;
}

json::Ordered rebuild_job_snapshot() {
  IndexJobState& s = index_job();
  json::Ordered o = json::Ordered::object();
  o["jobId"] = s.job_id.load();
  o["done"] = s.done.load();
  o["total"] = s.total.load();
  o["running"] = s.running.load();
  // Reads false when there is no handle or the lock is poisoned.
  o["cancelled"] = s.job.with_lock([](auto& h) { return h && h->cancel.load(); }, [] { return false; });
  o["lastError"] = s.last_error.with_lock([](std::string& e) { return e; }, [] { return std::string(); });
  return o;
}

// Does nothing when there is no job handle; it only sets the flag and never clears it.
void rebuild_job_cancel() {
  index_job().job.with_lock(
      [](auto& h) {
        if (h) h->cancel.store(true);
      },
      [] {});
}

// A missing state yields null hooks, which semantic_index_stats reports as NoEndpoint.
AssistantHooks* hooks_of(const CommandArgs& args) { return args.state ? args.state->assistant.get() : nullptr; }

}  // namespace

std::string_view hit_source_name(HitSource s) {
  switch (s) {
    case HitSource::Keyword: return "keyword";
    case HitSource::Semantic: return "semantic";
    case HitSource::Both: return "both";
  }
  return "keyword";
}

json::Ordered SearchHit::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["messageId"] = message_id;
  o["score"] = score;
  o["rank"] = rank;
  o["source"] = hit_source_name(source);
  return o;
}

json::Ordered SemanticStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  // A missing model is written as JSON null rather than an empty string.
  o["model"] = model ? json::Ordered(*model) : json::Ordered(nullptr);
  o["state"] = state_name(state);
  o["indexed"] = indexed;
  o["total"] = total;
  o["otherModels"] = other_models;
  return o;
}

json::Ordered UnifiedSearchResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["query"] = query;
  o["requestedSemantic"] = requested_semantic;
  json::Ordered list = json::Ordered::array();
  for (const auto& h : hits) {
    json::Ordered e = json::Ordered::object();
    e["envelope"] = store::to_json(h.envelope);
    e["folderName"] = h.folder_name;
    json::Ordered sources = json::Ordered::array();
    for (auto s : h.sources) sources.push_back(unified_source_name(s));
    e["sources"] = std::move(sources);
    e["score"] = h.score;
    e["rank"] = h.rank;
    list.push_back(std::move(e));
  }
  o["hits"] = std::move(list);
  o["semanticUsed"] = semantic_used;
  o["notice"] = notice;
  return o;
}

json::Ordered SemanticSearchResult::to_json() const {
  json::Ordered o = json::Ordered::object();
  json::Ordered list = json::Ordered::array();
  for (const auto& h : hits) list.push_back(h.to_json());
  o["hits"] = std::move(list);
  o["semanticUsed"] = semantic_used;
  o["notice"] = notice;
  return o;
}

// A full-text search that fails answers no hits; the failure itself goes to the log, where it is
// the only trace of it.
static std::vector<store::FtsHit> answered_or_empty(MailResult<std::vector<store::FtsHit>> r) {
  // The error is moved out of the log path only on success; on failure the message is printed and
  // the caller sees an empty list.
  if (r) return std::move(*r);
  std::fprintf(stderr, "[search] full-text search failed: %s\n", r.error().to_string().c_str());
  return {};
}

// Ranks are 1-based in the order the full-text search answers. Text that yields no match query, a
// failed search, or a poisoned lock all give no hits.
std::vector<SearchHit> keyword_hits(AppState& state, std::string_view text, std::uint32_t limit) {
  auto match = store::fts_match_query(text);
  if (!match) return {};
  auto found = locked_or(state, std::vector<store::FtsHit>{}, [&](store::Connection& conn) {
    return answered_or_empty(store::fts_search(conn, *match, limit));
  });
  std::vector<SearchHit> hits;
  hits.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    hits.push_back({std::move(found[i].message_id), found[i].score, static_cast<std::uint32_t>(i + 1), HitSource::Keyword});
  return hits;
}

std::vector<store::MessageEnvelope> search_by_query(AppState& state, std::string_view text, std::uint32_t limit) {
  // A control character is no part of a word, as in the full-text search. Left in, it would be
  // part of a LIKE pattern: one that no message holds, or a NUL that ends the pattern there and
  // so matches every message.
  const std::string clean = store::without_control_chars(text);
  // Text that is empty after cleaning skips parsing and uses a default query.
  ai::SearchQuery query = clean.empty() ? ai::SearchQuery{} : ai::parse_search_query(clean);
  // The limit is always present here, so bounded only maps 0 to 1 and caps the value at 200.
  std::uint32_t bound = bounded(limit, 1, kMaxLimit);
  using List = std::vector<store::MessageEnvelope>;
  return locked_or(state, List{}, [&](store::Connection& conn) {
    // A failed search answers an empty list.
    return store::search_messages(conn, std::nullopt, ai::to_filter(query), bound).value_or(List{});
  });
}

std::vector<store::MessageEnvelope> envelopes_by_ids(AppState& state, const std::vector<std::string>& ids) {
  using List = std::vector<store::MessageEnvelope>;
  if (ids.empty()) return {};
  List list = locked_or(state, List{}, [&](store::Connection& conn) {
    return store::get_envelopes(conn, ids).value_or(List{});
  });
  // Deleted messages are filtered out after the lookup, so the result can be shorter than ids.
  std::erase_if(list, [](const store::MessageEnvelope& e) { return e.flags.deleted; });
  return list;
}

SemanticStatus semantic_index_stats(AppState& state, AssistantHooks* hooks) {
  SemanticStatus s;
  s.model = hooks ? hooks->embedding_model() : std::nullopt;
  // The locked step returns false, so poisoned is true only when the fallback ran.
  bool poisoned = locked_or(state, true, [&](store::Connection& conn) {
    auto clamp = [](std::int64_t v) {
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
    };
    // A failed count reads as 0. Counts are clamped into the uint32 range before the cast.
    s.total = clamp(store::count_messages(conn).value_or(0));
    if (s.model) s.indexed = clamp(store::count_vectors_for_model(conn, *s.model).value_or(0));
    for (auto& [name, count] :
         store::vector_counts_by_model(conn).value_or(std::vector<std::pair<std::string, std::uint32_t>>{}))
      if (!s.model || name != *s.model) s.other_models.push_back(std::move(name));
    return false;
  });
  // A poisoned lock reports NoEndpoint with zero counts but keeps the model name.
  if (poisoned) return SemanticStatus{s.model, SemanticIndexState::NoEndpoint, 0, 0, {}};
  // For example, with total 100: indexed 40 is Partial, indexed 100 is Ready, and indexed 0 is
  // StaleModel if vectors exist for other models, otherwise Empty. A total of 0 with any indexed
  // vectors counts as Ready.
  if (!s.model) s.state = SemanticIndexState::NoEndpoint;
  else if (s.indexed > 0) s.state = s.indexed >= s.total ? SemanticIndexState::Ready : SemanticIndexState::Partial;
  else s.state = s.other_models.empty() ? SemanticIndexState::Empty : SemanticIndexState::StaleModel;
  return s;
}

UnifiedSearchResult search_unified(AppState& state, AssistantHooks* hooks, std::string_view query, bool semantic,
                                   std::optional<std::uint32_t> limit) {
  // Defaults to 60 hits, at most 200.
  const std::uint32_t n = bounded(limit, 60, kMaxLimit);
  UnifiedSearchResult out;
  // Without control characters, so that a word's "has:" or "file:" is seen where a pasted control
  // character stands before it.
  out.query = std::string(utf8::trim(store::without_control_chars(query)));
  out.requested_semantic = semantic;
  // Keyword words and attachment filters are split apart, and each is searched only when not
  // blank.
  ai::UnifiedParts parts = ai::split_unified_query(out.query);
  HitCollector hits;
  if (!utf8::is_blank(parts.keywords))
    for (const auto& h : keyword_hits(state, parts.keywords, n)) hits.add(h.message_id, UnifiedSource::Keyword, h.score);
  if (!utf8::is_blank(parts.attachments))
    for (const auto& e : search_by_query(state, parts.attachments, n)) hits.add(e.id, UnifiedSource::Attachment, 0.0);
  // Any notice from the semantic stage leaves its hits out and semantic_used false; the keyword
  // and attachment hits remain.
  if (semantic) {
    if (out.query.empty()) {
      out.notice = "empty-query";
    } else {
      // The semantic stage embeds the whole cleaned query, not only its keyword part.
      SemanticStage stage = hooks ? run_semantic_stage(state, hooks, out.query, n) : SemanticStage{{}, "semantic-off"};
      out.notice = std::move(stage.notice);
      if (out.notice.empty()) {
        for (const auto& h : stage.hits) hits.add(h.id, UnifiedSource::Semantic, h.score);
        out.semantic_used = true;
      }
    }
  }
  // Envelopes and folder names are fetched once for all collected ids, each under its own lock.
  std::vector<store::MessageEnvelope> envelopes = envelopes_by_ids(state, hits.order);
  std::unordered_map<std::string, std::string> names = folder_names(state, hits.order);
  std::unordered_map<std::string, std::size_t> first_envelope;
  // try_emplace keeps the first envelope if an id comes back more than once.
  for (std::size_t i = 0; i < envelopes.size(); ++i) first_envelope.try_emplace(envelopes[i].id, i);
  for (const auto& id : hits.order) {
    auto e = first_envelope.find(id);
    if (e == first_envelope.end()) continue;  // gone (or deleted) since it was found
    UnifiedHit h;
    h.envelope = envelopes[e->second];
    if (auto f = names.find(id); f != names.end()) h.folder_name = f->second;
    h.sources = hits.sources[id];
    h.score = hits.scores.contains(id) ? hits.scores[id] : 0.0;
    out.hits.push_back(std::move(h));
  }
  // Ranks are assigned after dropped ids are removed, so they run 1..n without gaps.
  for (std::size_t i = 0; i < out.hits.size(); ++i) out.hits[i].rank = static_cast<std::uint32_t>(i + 1);
  return out;
}

SemanticSearchResult semantic_search(AppState& state, AssistantHooks* hooks, std::string_view query,
                                     std::optional<std::uint32_t> limit) {
  // Defaults to 20 hits, at most 50.
  const std::uint32_t n = bounded(limit, 20, 50);
  SemanticSearchResult out;
  std::vector<SearchHit> keyword = keyword_hits(state, query, n);
  SemanticStage stage = hooks ? run_semantic_stage(state, hooks, query, n) : SemanticStage{{}, "semantic-off"};
  // On any semantic notice the keyword hits are returned as they are, all with the Keyword source.
  if (!stage.notice.empty()) {
    out.hits = std::move(keyword);
    out.notice = std::move(stage.notice);
    return out;
  }
  std::vector<ai::RankedHit> first;
  std::unordered_set<std::string> keyword_ids, semantic_ids;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    // Only the keyword ranks are handed to merge_ranked; their scores are passed as 0.0.
    first.push_back({keyword[i].message_id, 0.0, static_cast<std::uint32_t>(i + 1)});
    keyword_ids.insert(keyword[i].message_id);
  }
  for (const auto& h : stage.hits) semantic_ids.insert(h.id);
  auto merged = hooks->merge_ranked(first, stage.hits, 60.0);
  // If merging fails, the response falls back to the keyword hits with "semantic-query-failed".
  if (!merged) {
    out.hits = std::move(keyword);
    out.notice = "semantic-query-failed";
    return out;
  }
  for (auto& h : *merged) {
    bool k = keyword_ids.contains(h.id), s = semantic_ids.contains(h.id);
    // The source comes from membership in each input list: Both when an id appears in both.
    out.hits.push_back({std::move(h.id), h.score, h.rank, k && s ? HitSource::Both : k ? HitSource::Keyword : HitSource::Semantic});
  }
  out.semantic_used = true;
  return out;
}

CommandResponse search_command(AppState& state, std::string_view query, std::optional<std::uint32_t> limit) {
  // Unlike bounded, an out-of-range limit is refused here rather than clamped. It defaults to 50.
  std::uint32_t n = limit.value_or(50);
  if (n < 1 || n > kMaxLimit) return CommandResponse::failure(AppError{"INVALID_ARGUMENT", "limit 需在 1–200"});
  auto match = store::fts_match_query(query);
  // Text that yields no match query is a success with an empty array.
  if (!match) return CommandResponse::success(json::Ordered::array());
  using List = std::vector<store::MessageEnvelope>;
  // The optional separates a poisoned lock (nullopt, answered as INTERNAL) from an empty result.
  auto found = state.store.with_lock(
      [&](store::Connection& conn) -> std::optional<List> {
        auto hits = answered_or_empty(store::fts_search(conn, *match, n));
        std::vector<std::string> ids;
        ids.reserve(hits.size());
        for (auto& h : hits) ids.push_back(std::move(h.message_id));
        // A failed envelope lookup answers an empty list, not an error.
        return store::get_envelopes(conn, ids).value_or(List{});
      },
      [] { return std::optional<List>(); });
  if (!found) return CommandResponse::failure(AppError{"INTERNAL", "storage lock"});
  std::erase_if(*found, [](const store::MessageEnvelope& e) { return e.flags.deleted; });
  return CommandResponse::success(envelopes_json(*found));
}

// Unknown command names give nullopt.
std::optional<CommandBody> search_command_body(std::string_view command) {
  if (command == "ai_search") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(search_command(*a.state, a.text("query"), a.opt_u32("limit")));
    });
  }
  if (command == "ai_search_envelopes") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(CommandResponse::success(envelopes_json(envelopes_by_ids(*a.state, a.texts("ids")))));
    });
  }
  if (command == "ai_attachment_search") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      // Defaults to 50 and is then clamped by search_by_query.
      r.resolve(CommandResponse::success(
          envelopes_json(search_by_query(*a.state, a.text("query"), a.opt_u32("limit").value_or(50)))));
    });
  }
  if (command == "ai_search_unified" || command == "ai_semantic_search") {
    // Store queries and the query's embedding block: the work runs on the blocking pool.
    bool unified = command == "ai_search_unified";
    // Everything the job needs is captured by value and the responder is moved in, because the job
    // runs after this handler returns.
    return CommandBody([unified](CommandArgs&& a, Responder r) {
      auto job = [unified, state = a.state, query = a.text("query"), semantic = a.flag("semantic"),
                  limit = a.opt_u32("limit"), r = std::move(r)]() mutable {
        AssistantHooks* hooks = state->assistant.get();
        r.resolve(CommandResponse::success(unified ? search_unified(*state, hooks, query, semantic, limit).to_json()
                                                   : semantic_search(*state, hooks, query, limit).to_json()));
      };
      // A pool that refuses the job (shutting down) drops it, and the dropped responder answers.
      Runtime::shared().spawn_blocking(std::move(job));
    });
  }
  if (command == "ai_semantic_status") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      r.resolve(CommandResponse::success(semantic_index_stats(*a.state, hooks_of(a)).to_json()));
    });
  }
  // Always fails with AI_NOT_AVAILABLE; nothing here starts an index job.
  if (command == "ai_rebuild_index") {
    return CommandBody([](CommandArgs&&, Responder r) {
      r.resolve(CommandResponse::failure(AppError{"AI_NOT_AVAILABLE", "语义索引重建已随 AI 内核统一（方案 C）关闭"}));
    });
  }
  if (command == "ai_rebuild_progress") {
    return CommandBody([](CommandArgs&&, Responder r) { r.resolve(CommandResponse::success(rebuild_job_snapshot())); });
  }
  if (command == "ai_rebuild_cancel") {
    return CommandBody([](CommandArgs&&, Responder r) {
      // Cancels first, so the snapshot already shows the cancel flag when a handle exists.
      rebuild_job_cancel();
      r.resolve(CommandResponse::success(rebuild_job_snapshot()));
    });
  }
  return std::nullopt;
}

}  // namespace vyr::ai_commands
