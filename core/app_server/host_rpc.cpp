/*
 * Tracks the core's own requests to the host. call numbers a request, files a ReplySlot in
 * pending_, and queues the request on the outbound channel for the serving loop. It then waits in
 * slices until deliver hands over the answer, the deadline passes or the cancel flag is set.
 * IssuedCallbacks is a separate locked map of callback values by request id: it is matched against
 * echoed callbacks and purged by reference or by session.
 */
#include "core/app_server/host_rpc.hpp"

#include <condition_variable>

#include "core/protocol/json_reader.hpp"

namespace vyr::core {

void IssuedCallbacks::insert(std::int64_t id, Value callback) {
  std::lock_guard lock(mutex_);
  // An existing entry with the same id is overwritten.
  entries_[id] = std::move(callback);
}

bool IssuedCallbacks::take_if_matches(std::int64_t id, const Value& echoed) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A mismatched echo leaves the entry in place; only an exact match consumes it.
  if (it == entries_.end() || !json::strict_equal(it->second, echoed)) return false;
  entries_.erase(it);
  return true;
}

namespace {
// Linear scan over every entry. Non-object callbacks, and members that are missing or not strings,
// never match.
void erase_by_member(std::unordered_map<std::int64_t, Value>& entries, const char* member, std::string_view text) {
  for (auto it = entries.begin(); it != entries.end();) {
    const Value& cb = it->second;
    bool match = false;
    if (cb.is_object()) {
      auto m = cb.find(member);
      match = m != cb.end() && m->is_string() && m->get_ref<const std::string&>() == text;
    }
    it = match ? entries.erase(it) : std::next(it);
  }
}
}  // namespace

void IssuedCallbacks::forget_reference(std::string_view reference) {
  std::lock_guard lock(mutex_);
  erase_by_member(entries_, "reference", reference);
}

void IssuedCallbacks::forget_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  erase_by_member(entries_, "session_id", session_id);
}

void IssuedCallbacks::remove(std::int64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t IssuedCallbacks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool IssuedCallbacks::contains(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

// One-shot reply channel of a waiting call.
struct HostRpcClient::ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<HostReply> reply;
  bool closed = false;

  // Only the first reply is kept. A put after close or after another put is dropped, because
  // closed also means done.
  void put(HostReply r) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      reply = std::move(r);
      closed = true;
    }
    ready.notify_all();
  }
  // Closing without a reply makes the waiting call fail with "IDE host response channel closed".
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

HostRpcClient::HostRpcClient(std::shared_ptr<IssuedCallbacks> issued) : issued_(std::move(issued)) {
  auto [tx, rx] = Channel<Request>::make();
  outbound_ = std::move(tx);
  // The receiving end is parked here until take_outbound_receiver hands it out.
  receiver_slot_.emplace(std::move(rx));
}

// Releasing the sender lets the receiver see the channel as closed once its queue is drained.
// Every call still waiting is woken with no reply.
HostRpcClient::~HostRpcClient() {
  outbound_.release();
  std::lock_guard lock(pending_mutex_);
  for (auto& [id, slot] : pending_) slot->close();
  pending_.clear();
}

std::optional<Channel<Request>::Receiver> HostRpcClient::take_outbound_receiver() {
  std::lock_guard lock(receiver_slot_mutex_);
  // A second take finds the slot empty and returns nothing.
  auto out = std::move(receiver_slot_);
  receiver_slot_.reset();
  return out;
}

bool HostRpcClient::is_pending(std::int64_t id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(id);
}

// The slot is unfiled under the lock and filled outside it. An id that has already timed out, been
// cancelled or been answered returns false.
bool HostRpcClient::deliver(std::int64_t id, HostReply reply) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->put(std::move(reply));
  return true;
}

std::expected<Value, std::string> HostRpcClient::call(std::string method, Value params,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const std::atomic<bool>& cancel) {
  const std::int64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  // This erases only if the entry is still this call's own slot, so it cannot remove a slot that
  // later replaced it under the same id.
  auto unregister = [&] {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == slot) pending_.erase(it);
  };
  {
    std::lock_guard lock(pending_mutex_);
    auto [it, inserted] = pending_.try_emplace(id, slot);
    // On an id collision, the earlier waiter's slot is closed so that call fails instead of taking
    // this answer.
    if (!inserted) {
      it->second->close();
      it->second = slot;
    }
  }
  Request request{RequestId{id}, std::move(method), std::move(params), std::nullopt};
  if (!outbound_.send(std::move(request))) {
    unregister();
    return std::unexpected(std::string("IDE host request channel is closed"));
  }
  for (;;) {
    if (cancel.load()) {
      unregister();
      return std::unexpected(std::string("turn cancelled while waiting for the IDE host"));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      unregister();
      return std::unexpected(std::string("IDE host response deadline exceeded"));
    }
    // Waits are capped at kHostWaitSlice, so cancel is noticed within 200 ms. A deadline one
    // second away gives about five slices.
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kHostWaitSlice);
    std::unique_lock lock(slot->mutex);
    // A slice that times out loops back to recheck cancel and the deadline.
    if (!slot->ready.wait_for(lock, wait, [&] { return slot->closed; })) continue;
    if (!slot->reply) {
      lock.unlock();
      unregister();
      return std::unexpected(std::string("IDE host response channel closed"));
    }
    HostReply reply = std::move(*slot->reply);
    lock.unlock();
    // No unregister is needed: deliver already removed the slot. An RpcError becomes "IDE host
    // error <code>: <message>".
    if (auto* error = std::get_if<RpcError>(&reply)) {
      return std::unexpected("IDE host error " + std::to_string(error->code) + ": " + error->message);
    }
    return std::get<Value>(std::move(reply));
  }
}

void HostRpcClient::forget(std::string_view reference) { issued_->forget_reference(reference); }

}  // namespace vyr::core
