// Product sessions: one authorised scope, provider origin and wire setting, granted tools with
// compiled schemas, limits and a cancel flag; and the session table with the highest epoch per
// scope. Lock order: context state, then the session table, then issued callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/app_server/host_rpc.hpp"
#include "core/app_server/product_host.hpp"
#include "core/app_server/records.hpp"
#include "core/packs/packs.hpp"
#include "core/packs/token_estimator.hpp"
#include "core/tools/tool_schema.hpp"

namespace vyr::core {

// "vyr-", the seconds since the Unix epoch in hex, the sub-second nanoseconds as 8 hex digits,
// "-" and a process-wide counter in hex: unique within the process even for equal clock readings.
std::string new_product_id();

struct ResolvedLimits {
  std::uint64_t max_tool_rounds = 8;     // 0..16
  std::uint64_t host_timeout_ms = 300000;  // 1..600000 once a session is open
  std::uint32_t max_auth_refreshes = 1;  // 0..3
};

// Caps given values, fills defaults; zero passes through.
ResolvedLimits resolve_limits(const Limits& limits);

struct ProductSession {
  std::string session_id;
  ProductScope scope;
  std::string origin;
  BuiltinPack layers;
  std::vector<ProductToolDeclaration> tools;
  WireConfig wire;
  std::map<std::string, std::shared_ptr<const CompiledToolSchema>> tool_schemas;
  std::shared_ptr<ManagedTransport> transport;
  std::shared_ptr<DomainToolDispatch> tool_dispatch;
  std::shared_ptr<const TokenEstimator> estimator;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  ResolvedLimits limits;
  ProductProfile profile = ProductProfile::Mail;
  AuthorizationKind authorization = AuthorizationKind::Managed;

  // Incremented once per provider round; returns the new value.
  std::uint64_t next_request_number() {
    std::lock_guard lock(counter_mutex_);
    return ++request_counter_;
  }
  std::uint64_t request_count() const {
    std::lock_guard lock(counter_mutex_);
    return request_counter_;
  }
  bool cancelled() const { return cancel_flag->load(); }

 private:
  mutable std::mutex counter_mutex_;
  std::uint64_t request_counter_ = 0;
};

struct SessionHandles {
  std::shared_ptr<ManagedTransport> transport;
  std::shared_ptr<DomainToolDispatch> tool_dispatch;
  std::shared_ptr<const TokenEstimator> estimator;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

std::expected<std::shared_ptr<ProductSession>, ProductError> open_product_session(
    const SessionOpenParams& params, SessionHandles handles, const ResolvedLimits& limits, ProductProfile profile);

// Compact JSON array [product, environment, principal, resource].
std::string scope_key(const ProductScope& scope);

class ProductSessions {
 public:
  ProductSessions(std::shared_ptr<ProductHost> transport_host, std::shared_ptr<ProductHost> tool_host,
                  std::shared_ptr<IssuedCallbacks> issued)
      : transport_host_(std::move(transport_host)), tool_host_(std::move(tool_host)), issued_(std::move(issued)) {}

  // Stores the session (superseding older epochs of its scope) or refuses a stale epoch.
  std::expected<std::string, ProductError> open(std::shared_ptr<ProductSession> session);
  bool close(const std::string& session_id, const ProductScope& scope);
  std::shared_ptr<ProductSession> find(const std::string& session_id, const ProductScope& scope) const;

  // For the serving loop: under the table lock, checks that an open, uncancelled session with this
  // id has this epoch, and files the callback under the request id while still holding the lock.
  bool file_callback_if_live(const std::string& session_id, std::uint64_t epoch, std::int64_t request_id,
                             const Value& callback);

  const std::shared_ptr<ProductHost>& transport_host() const { return transport_host_; }
  const std::shared_ptr<ProductHost>& tool_host() const { return tool_host_; }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ProductSession>> sessions_;
  std::map<std::string, std::uint64_t> scope_epochs_;
  std::shared_ptr<ProductHost> transport_host_;
  std::shared_ptr<ProductHost> tool_host_;
  std::shared_ptr<IssuedCallbacks> issued_;
};

}  // namespace vyr::core
