/*
 * Reads the managed service's credits reply and models reply into one ManagedStatus and writes it
 * back in the user interface's form. Each record is read through the JSON record helper with its
 * member list, its required members typed exactly, and any record error collapses to one
 * PROTOCOL_ERROR at the top. managed_status fetches the credits, checks that the balance reads on
 * its own, then fetches the models and folds both replies. Bucket balances are derived with
 * saturating subtraction, and only buckets marked usable are kept.
 */
#include "mail-ai/managed/managed_status.hpp"

#include <limits>

#include "libs/common/json_record.hpp"

namespace vyr::ai {

namespace {

using Node = json::Node<json::Value>;
using R = json::RecordError;

// Unwraps an expected, leaving the function with its error.
#define STATUS_TRY(var, expr)            \
  auto var##_r = (expr);                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// All six members are required strings; the first missing or mistyped one is returned as the
// error.
std::expected<MailDataDisclosure, R> read_disclosure(const Node& n) {
  STATUS_TRY(rec, n.record("struct MailDataDisclosure", {"reviewId", "provider", "termsUrl", "retention", "deletion", "processingRegion"}, true));
  MailDataDisclosure d;
  STATUS_TRY(a, rec.required<std::string>("reviewId"));
  STATUS_TRY(b, rec.required<std::string>("provider"));
  STATUS_TRY(c, rec.required<std::string>("termsUrl"));
  STATUS_TRY(e, rec.required<std::string>("retention"));
  STATUS_TRY(f, rec.required<std::string>("deletion"));
  STATUS_TRY(g, rec.required<std::string>("processingRegion"));
  return MailDataDisclosure{a, b, c, e, f, g};
}

std::expected<ManagedModel, R> read_model(const Node& n) {
  STATUS_TRY(rec, n.record("struct Model", {"id", "data_policy", "name", "supports_tools", "max_input_tokens", "max_output_tokens", "rates"}, true));
  ManagedModel m;
  STATUS_TRY(id, rec.required<std::string>("id"));
  m.id = id;
  // data_policy may be absent, giving no disclosures, but an explicit null is refused with an
  // error naming the key, a sequence expected and null found.
  if (auto policy = rec.present("data_policy")) {
    if (policy->is_null()) {
      R null_list;
      null_list.key = "data_policy";
      null_list.expected = "a sequence";
      null_list.unexpected = "null";
      return std::unexpected(null_list);
    }
    // One unreadable disclosure fails the whole model, and with it the whole models reply.
    STATUS_TRY(items, policy->list());
    for (const auto& item : items) {
      STATUS_TRY(d, read_disclosure(item));
      m.data_policy.push_back(d);
    }
  }
  STATUS_TRY(name, rec.required<std::string>("name"));
  m.name = name;
  STATUS_TRY(tools, rec.required<bool>("supports_tools"));
  m.supports_tools = tools;
  STATUS_TRY(in, rec.required<std::uint32_t>("max_input_tokens"));
  m.max_input_tokens = in;
  STATUS_TRY(out, rec.required<std::uint32_t>("max_output_tokens"));
  m.max_output_tokens = out;
  // The rates form a nested record whose four members are all required signed 64-bit integers.
  STATUS_TRY(rates_node, rec.need("rates"));
  STATUS_TRY(rates, rates_node.record("struct Rates", {"input", "output", "cache_read", "cache_write"}, true));
  STATUS_TRY(ri, rates.required<std::int64_t>("input"));
  STATUS_TRY(ro, rates.required<std::int64_t>("output"));
  STATUS_TRY(rr, rates.required<std::int64_t>("cache_read"));
  STATUS_TRY(rw, rates.required<std::int64_t>("cache_write"));
  m.input_rate = ri;
  m.output_rate = ro;
  m.cache_read_rate = rr;
  m.cache_write_rate = rw;
  return m;
}

std::expected<ManagedStatus, R> read_balance(const Node& n) {
  STATUS_TRY(rec, n.record("struct Balance", {"enabled", "summary", "buckets", "next_grants"}, true));
  ManagedStatus s;
  STATUS_TRY(enabled, rec.required<bool>("enabled"));
  s.enabled = enabled;
  STATUS_TRY(summary_node, rec.need("summary"));
  // The summary figures are copied as given; only the bucket balances are derived.
  STATUS_TRY(summary, summary_node.record("struct Summary", {"available_micro", "reserved_micro", "debt_micro"}, true));
  STATUS_TRY(av, summary.required<std::int64_t>("available_micro"));
  STATUS_TRY(rs, summary.required<std::int64_t>("reserved_micro"));
  STATUS_TRY(db, summary.required<std::int64_t>("debt_micro"));
  s.available_micro = av;
  s.reserved_micro = rs;
  s.debt_micro = db;
  STATUS_TRY(buckets_node, rec.need("buckets"));
  STATUS_TRY(buckets, buckets_node.list());
  for (const auto& b : buckets) {
    // Every bucket is read in full before usable is looked at, so a malformed bucket fails the
    // balance even if it would be dropped.
    STATUS_TRY(br, b.record("struct Bucket", {"expires_at", "approved_micro", "spent_micro", "reserved_micro", "usable"}, true));
    STATUS_TRY(at, br.required<std::string>("expires_at"));
    STATUS_TRY(ap, br.required<std::int64_t>("approved_micro"));
    STATUS_TRY(sp, br.required<std::int64_t>("spent_micro"));
    STATUS_TRY(re, br.required<std::int64_t>("reserved_micro"));
    STATUS_TRY(usable, br.required<bool>("usable"));
    // A usable bucket keeps only its expiry and remaining amount: approved 1000, spent 300,
    // reserved 200 gives 500.
    if (usable) s.buckets.push_back(CreditBucket{at, remaining_micro(ap, sp, re)});
  }
  STATUS_TRY(grants_node, rec.need("next_grants"));
  STATUS_TRY(grants, grants_node.list());
  for (const auto& g : grants) {
    STATUS_TRY(gr, g.record("struct Grant", {"at", "credits_micro"}, true));
    STATUS_TRY(at, gr.required<std::string>("at"));
    STATUS_TRY(cr, gr.required<std::int64_t>("credits_micro"));
    // Grants are copied in reply order without any check on their amounts.
    s.next_grants.push_back(CreditGrant{at, cr});
  }
  return s;
}

// On overflow the result is clamped: subtracting a negative b can only overflow upward, so it
// saturates at max, otherwise at min; for example min minus 1 stays min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

#undef STATUS_TRY

}  // namespace

std::int64_t remaining_micro(std::int64_t approved, std::int64_t spent, std::int64_t reserved) {
  // Zero is the floor after both subtractions: approved 100, spent 80, reserved 50 gives 20, then
  // -30, so 0.
  return std::max<std::int64_t>(0, saturating_sub(saturating_sub(approved, spent), reserved));
}

std::expected<ManagedStatus, AiError> read_managed_status(std::string_view credits_reply, std::string_view models_reply) {
  const AiError invalid{"PROTOCOL_ERROR", "VYR 积分响应无效"};
  auto credits = json::read_document(credits_reply);
  if (!credits) return std::unexpected(invalid);
  // When the root is not an object or has no data member, data points at a local null, so
  // read_balance fails on it under the path "data".
  json::Value null_value = nullptr;
  const json::Value& root = credits->root;
  const json::Value* data = &null_value;
  if (root.is_object())
    if (auto it = root.find("data"); it != root.end()) data = &*it;
  // Built by hand with the path "data" and the document's duplicates, because the balance sits one
  // level below the root.
  Node data_node(*data, {std::string("data")}, &credits->duplicates);
  auto status = read_balance(data_node);
  // Whatever record error caused it, every failure from here on is the same invalid-reply error.
  if (!status) return std::unexpected(invalid);
  auto models = json::read_document(models_reply);
  if (!models) return std::unexpected(invalid);
  // The models reply must be an object whose data member is a list of models.
  auto rec = models->node().record("struct Models", {"data"}, true);
  if (!rec) return std::unexpected(invalid);
  auto list_node = rec->need("data");
  if (!list_node) return std::unexpected(invalid);
  auto items = list_node->list();
  if (!items) return std::unexpected(invalid);
  for (const auto& item : *items) {
    auto m = read_model(item);
    if (!m) return std::unexpected(invalid);
    status->models.push_back(std::move(*m));
  }
  return std::move(*status);
}

std::expected<ManagedStatus, AiError> managed_status(const ManagedClient& client, std::mutex& refresh_lock) {
  // Held across both requests, including any token refresh either get_json performs.
  std::lock_guard held(refresh_lock);
  auto credits = client.get_json("/api/v1/products/managed/credits");
  if (!credits) return std::unexpected(account_error_to_app("managed", credits.error()));
  // The balance must read before the models are asked for.
  if (auto early = read_managed_status(*credits, R"({"data":[]})"); !early) return std::unexpected(early.error());
  auto models = client.get_json("/api/v1/products/managed/v1/models?product_key=mail");
  if (!models) return std::unexpected(account_error_to_app("managed", models.error()));
  // The credits reply is parsed a second time, now together with the models.
  return read_managed_status(*credits, *models);
}

json::Ordered disclosure_json(const MailDataDisclosure& d) {
  return json::Ordered{{"reviewId", d.review_id}, {"provider", d.provider}, {"termsUrl", d.terms_url},
                       {"retention", d.retention}, {"deletion", d.deletion}, {"processingRegion", d.processing_region}};
}

// Any failure returns nothing rather than a partial list.
std::optional<std::vector<MailDataDisclosure>> read_disclosures(std::string_view reply) {
  auto doc = json::read_document(reply);
  if (!doc) return std::nullopt;
  auto rec = doc->node().record("struct Envelope", {"data"}, true);
  if (!rec) return std::nullopt;
  auto list_node = rec->need("data");
  if (!list_node) return std::nullopt;
  auto items = list_node->list();
  if (!items) return std::nullopt;
  std::vector<MailDataDisclosure> out;
  for (const auto& item : *items) {
    auto d = read_disclosure(item);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// Member names change from snake case to camel case; models keep their reply order, and each
// model's disclosures become dataPolicy in disclosure_json's form.
json::Ordered ManagedStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = enabled;
  o["availableMicro"] = available_micro;
  o["reservedMicro"] = reserved_micro;
  o["debtMicro"] = debt_micro;
  o["models"] = json::Ordered::array();
  for (const auto& m : models) {
    json::Ordered mj = json::Ordered::object();
    mj["id"] = m.id;
    mj["dataPolicy"] = json::Ordered::array();
    for (const auto& d : m.data_policy)
      mj["dataPolicy"].push_back(disclosure_json(d));
    mj["name"] = m.name;
    mj["supportsTools"] = m.supports_tools;
    mj["maxInputTokens"] = m.max_input_tokens;
    mj["maxOutputTokens"] = m.max_output_tokens;
    mj["inputRate"] = m.input_rate;
    mj["outputRate"] = m.output_rate;
    mj["cacheReadRate"] = m.cache_read_rate;
    mj["cacheWriteRate"] = m.cache_write_rate;
    o["models"].push_back(std::move(mj));
  }
  o["buckets"] = json::Ordered::array();
  // Buckets carry only their expiry and remaining amount, as read_balance kept them.
  for (const auto& b : buckets) o["buckets"].push_back(json::Ordered{{"expiresAt", b.expires_at}, {"remainingMicro", b.remaining_micro}});
  o["nextGrants"] = json::Ordered::array();
  for (const auto& g : next_grants) o["nextGrants"].push_back(json::Ordered{{"at", g.at}, {"creditsMicro", g.credits_micro}});
  return o;
}

}  // namespace vyr::ai
