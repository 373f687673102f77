// The core's own requests to the host ("product/transport@send", "product/tool@dispatch"):
// numbered requests from 1000000001, the pending map of waiting calls, the outbound queue that
// the serving loop drains, and the record of callbacks written on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/app_server/channel.hpp"
#include "core/protocol/envelope.hpp"

namespace vyr::core {

inline constexpr std::int64_t kFirstHostRequestId = 1000000001;
// A wait for the host looks at its cancel flag at least this often.
inline constexpr std::chrono::milliseconds kHostWaitSlice{200};

// Callback object of every request written to the host, filed under the request id.
class IssuedCallbacks {
 public:
  void insert(std::int64_t id, Value callback);
  // Removes and returns true when the entry for `id` equals `echoed` (strict JSON equality).
  bool take_if_matches(std::int64_t id, const Value& echoed);
  // Removes entries whose callback has a string "reference" equal to `reference`.
  void forget_reference(std::string_view reference);
  // Removes entries whose callback has a string "session_id" equal to `session_id`.
  void forget_session(std::string_view session_id);
  void remove(std::int64_t id);
  std::size_t size() const;
  bool contains(std::int64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Value> entries_;
};

using HostReply = std::variant<Value, RpcError>;

class HostRpcClient {
 public:
  explicit HostRpcClient(std::shared_ptr<IssuedCallbacks> issued);
  ~HostRpcClient();
  HostRpcClient(const HostRpcClient&) = delete;
  HostRpcClient& operator=(const HostRpcClient&) = delete;

  // Sends one request and blocks until its answer, the deadline, or the cancel flag.
  std::expected<Value, std::string> call(std::string method, Value params,
                                         std::chrono::steady_clock::time_point deadline,
                                         const std::atomic<bool>& cancel);
  // Removes issued callbacks carrying this reference (after every call, whatever its outcome).
  void forget(std::string_view reference);

  // The serving loop takes the outbound queue's receiving end once, at start.
  std::optional<Channel<Request>::Receiver> take_outbound_receiver();
  bool is_pending(std::int64_t id) const;
  // Hands an answer to the waiting call; false when the id is no longer pending.
  bool deliver(std::int64_t id, HostReply reply);

  const std::shared_ptr<IssuedCallbacks>& issued() const { return issued_; }

 private:
  struct ReplySlot;
  std::shared_ptr<IssuedCallbacks> issued_;
  Channel<Request>::Sender outbound_;
  std::mutex receiver_slot_mutex_;
  std::optional<Channel<Request>::Receiver> receiver_slot_;
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<ReplySlot>> pending_;
  std::atomic<std::int64_t> next_id_{kFirstHostRequestId};
};

}  // namespace vyr::core
