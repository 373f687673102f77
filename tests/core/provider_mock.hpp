// A scripted model provider on 127.0.0.1 serving "/chat/completions", "/responses" and "/messages"
// as JSON or server-sent events, recording every request body; and the host's transport step
// that relays a core's "product/transport@send" to it with the host's path and header rules.
#pragma once

#include <httplib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vyr::testing {

// One canned reply: the status, Content-Type and body that the mock returns for the next request,
// whatever its path.
struct ScriptedAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The mock hands out answers in script order across all three paths. Each POST takes the front
// answer, so a test scripts answers in the order the core will send requests, not per path.
class ProviderMock {
 public:
  ProviderMock() {
    for (const char* path : {"/chat/completions", "/responses", "/messages"}) {
      server_.Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on the server thread while tests read the logs from their own thread,
        // so the queue and both logs are touched only under this lock.
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
        paths_.push_back(path);
        ScriptedAnswer a;
        if (!script_.empty()) {
          a = std::move(script_.front());
          script_.pop_front();
        } else {
          // Once the script runs out, every further request gets 500 with an error body, so an
          // extra request gets a server error rather than a scripted success.
          a.status = 500;
          a.body = "{\"error\":\"script exhausted\"}";
        }
        res.status = a.status;
        res.set_content(a.body, a.content_type.c_str());
      });
    }
    // The server binds to a free port chosen by the system, and relay() later connects to that
    // stored port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread. The constructor then polls
    // is_running, so it does not return before the server accepts requests.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProviderMock() {
    server_.stop();
    thread_.join();
  }

  // This replaces any remaining answers and clears both logs, so afterwards bodies() and paths()
  // hold only requests made under this script.
  void script(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
    bodies_.clear();
    paths_.clear();
  }
  // These return copies taken under the lock, so callers can read them while the server thread
  // appends.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  // The host's side of "product/transport@send": its path, header and mode rules, then the request.
  nlohmann::json relay(const nlohmann::json& params) {
    using nlohmann::json;
    const json& wire = params.at("wire");
    const std::string path = wire.value("path", "");
    const std::string mode = wire.value("response_mode", "");
    const json& headers = wire.at("headers");
    // Every refusal below returns this same answer, echoing the idempotency key as request_ref,
    // exactly as when the POST gets no response.
    json pending{{"outcome", "pending_unknown"}, {"request_ref", params.value("idempotency_key", "")}};
    if (path != "/chat/completions" && path != "/responses" && path != "/messages") return pending;
    if (mode != "json" && mode != "sse") return pending;
    // Only Content-Type and anthropic-version may appear; any other header name makes the relay
    // refuse.
    for (auto& [name, value] : headers.items())
      if (name != "Content-Type" && name != "anthropic-version") return pending;
    // The /messages path also needs one fixed anthropic-version value; a missing header reads as
    // empty and is refused.
    if (path == "/messages" && headers.value("anthropic-version", "") != "2023-06-01") return pending;
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post(path.c_str(), wire.at("body").dump(), "application/json");
    // Any HTTP status, 500 included, counts as completed and is passed through with the body; only
    // a POST with no response stays pending_unknown.
    if (!res) return pending;
    return json{{"outcome", "completed"}, {"response", {{"status", res->status}, {"response_mode", mode}, {"body", res->body}}}};
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::deque<ScriptedAnswer> script_;
  std::vector<std::string> bodies_;
  std::vector<std::string> paths_;
};

}  // namespace vyr::testing
