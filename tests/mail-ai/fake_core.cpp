// A scripted stand-in for the agent core, for the failure paths of the host's side. It reads its
// script from $HOME (the host sets HOME for the core):
//   $HOME/scenario     one word: "polite" (default), "stall", "stall-after-init", "linger",
//                      "ignore-shutdown", "raw"
//   $HOME/result.json  the "initialize" result to send (default: the binding echoed, the eight
//                      methods, execution available)
//   $HOME/raw.bin      "raw": bytes written as the answer to the first request; then the core
//                      exits at once when $HOME/raw-exit exists, else at the end of its input
//   $HOME/callbacks.json  {"<method>": [frames]}: before answering a request of that method the
//                      core sends each frame as a callback and reads one reply frame for each; the
//                      replies are appended to $HOME/replies.json (one JSON list per request)
//   $HOME/answers.json {"<method>": {"result": ..} or {"error": ..} or {"exit": true}}: the answer
//                      of that method, or the core exits without one
//                      (with the file, "session/open" answers {"session_id":"s-1"} by default)
// At start it writes $HOME/pid and $HOME/report.json (argv, environment, open descriptors and
// where standard error points).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : ".";
}

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool read_byte(char& c) {
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// One request body, or nothing at the end of the input.
std::optional<std::string> read_frame() {
  std::size_t length = 0;
  std::string line;
  for (;;) {
    char c;
    if (!read_byte(c)) return std::nullopt;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
    line.clear();
  }
  std::string body(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    if (!read_byte(body[i])) return std::nullopt;
  }
  return body;
}

void write_all(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) std::_Exit(3);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send(const nlohmann::json& message) {
  std::string body = message.dump();
  write_all("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

void wait_for_end_of_input() {
  char c;
  while (read_byte(c)) {
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void write_report(int argc, char** argv) {
  nlohmann::json r;
  r["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) r["argv"].push_back(argv[i]);
  r["env"] = nlohmann::json::array();
  for (char** e = environ; *e; ++e) r["env"].push_back(*e);
  char target[4096] = {};
  ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  r["stderr"] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
  r["fds"] = nlohmann::json::array();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      int fd = std::atoi(ent->d_name);
      if (fd != own) r["fds"].push_back(fd);
    }
    ::closedir(d);
  }
  std::ofstream(home() + "/report.json") << r.dump();
}

}  // namespace

int main(int argc, char** argv) {
  std::ofstream(home() + "/pid") << ::getpid();
  write_report(argc, argv);
  std::string mode = "polite";
  if (auto s = slurp(home() + "/scenario")) {
    mode = *s;
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
  }
  if (mode == "stall") sleep_forever();
  if (mode == "ignore-shutdown") ::signal(SIGTERM, SIG_IGN);
  bool raw_sent = false;
  while (auto body = read_frame()) {
    nlohmann::json req = nlohmann::json::parse(*body, nullptr, false);
    if (req.is_discarded()) return 2;
    std::string method = req.value("method", "");
    if (mode == "raw" && !raw_sent) {
      write_all(slurp(home() + "/raw.bin").value_or(""));
      raw_sent = true;
      if (slurp(home() + "/raw-exit")) return 0;
      continue;
    }
    nlohmann::json callbacks = nlohmann::json::parse(slurp(home() + "/callbacks.json").value_or("{}"), nullptr, false);
    if (callbacks.is_object() && callbacks.contains(method)) {
      nlohmann::json replies = nlohmann::json::array();
      for (const auto& frame : callbacks[method]) {
        send(frame);
        auto reply = read_frame();
        if (!reply) return 4;
        replies.push_back(nlohmann::json::parse(*reply, nullptr, false));
      }
      std::ofstream(home() + "/replies.json", std::ios::app) << replies.dump() << "\n";
    }
    nlohmann::json answers = nlohmann::json::parse(slurp(home() + "/answers.json").value_or("{}"), nullptr, false);
    if (answers.is_object() && answers.contains(method)) {
      nlohmann::json out = answers[method];
      if (out.value("exit", false)) return 0;  // dies without answering
      out["id"] = req["id"];
      send(out);
      continue;
    }
    if (method == "session/open" && slurp(home() + "/answers.json")) {
      send({{"id", req["id"]}, {"result", {{"session_id", "s-1"}}}});
      continue;
    }
    if (method == "initialize") {
      nlohmann::json result;
      if (auto text = slurp(home() + "/result.json")) {
        result = nlohmann::json::parse(*text);
      } else {
        result = {{"product_core", req["params"]["product_core"]},
                  {"execution_available", true},
                  {"methods", {"initialize", "shutdown", "session/open", "session/close", "session/cancel",
                               "text/complete", "structured/complete", "tool/session"}}};
      }
      send({{"id", req["id"]}, {"result", result}});
      if (mode == "stall-after-init") sleep_forever();
      continue;
    }
    if (method == "shutdown") {
      if (mode == "ignore-shutdown") sleep_forever();
      send({{"id", req["id"]}, {"result", nullptr}});
      if (mode == "linger") {
        wait_for_end_of_input();
        sleep_forever();
      }
      continue;
    }
    send({{"id", req["id"]}, {"result", {{"echo", method}}}});
  }
  return 0;
}
