// What the assistant hooks add to the application's start, and what a settings persist costs.
//  - start: build the hooks object, install the host (core probe: hash, spawn, handshake,
//    shutdown; the private folder, journal and draft store; the installation id) and restore the
//    settings from a store holding all five assistant rows. "first" uses a fresh data folder per
//    run (the first start after installing: the private database is created); "later" reuses one
//    folder, as every later start of the application does.
//  - persist: write autonomy (50 whitelist entries), strictness and a 200-term glossary into a
//    store file (WAL) through the application's store mutex.
// Median and p99 of each, after warm-up runs.
//   mail_ai_hooks_startup [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/ai/ai_settings.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double median = v[v.size() / 2];
  double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("%-10s runs %zu  median %.3f ms  p99 %.3f ms\n", what, v.size(), median, p99);
}

std::shared_ptr<vyr::ai::MailAiHooks> make_hooks() {
  vyr::ai::HooksInputs in;
  in.account_origin = "https://account.example.test";
  in.spawn.location = vyr::corehost::CoreLocationInputs{};
  in.spawn.location->executable = fs::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  return std::make_shared<vyr::ai::MailAiHooks>(std::move(in));
}

void seed_rows(vyr::AppState& state) {
  auto [g, m] = state.store.lock();
  const std::string slot = R"({"providerId":"openai","modelId":"gpt","baseUrl":"https://api.provider.test/v1","format":"openai_chat"})";
  (void)vyr::store::put_setting(*g, "modelConfig", R"({"assistant":)" + slot + R"(,"summarizer":)" + slot +
                                                       R"(,"embedding":)" + slot + R"(,"cloudDataReviews":["r1"]})");
  (void)vyr::store::put_setting(*g, "autonomy", R"({"level":"confirmSend","whitelist":[{"value":"a@b.example","domainRule":false}]})");
  (void)vyr::store::put_setting(*g, "notifyStrictness", R"("smart")");
  (void)vyr::store::put_setting(*g, "glossary", R"([{"source":"VYR","target":"VYR"}])");
  (void)vyr::store::put_setting(*g, "rebuildCursor", R"({"model":"e","lastUid":1,"done":1,"total":2})");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  fs::path root = fs::temp_directory_path() / ("vyr-hooks-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto opened = vyr::store::open_store((root / "vyr-mail.db").string());
  if (!opened) return 1;
  auto state = std::make_shared<vyr::AppState>(std::move(*opened));
  seed_rows(*state);

  for (bool fresh : {true, false}) {
  std::vector<double> start;
  for (int i = -3; i < runs; ++i) {
    fs::path data = root / (fresh ? "data-" + std::to_string(i + 3) : std::string("data-later"));
    auto t = clock_type::now();
    auto hooks = make_hooks();
    auto installed = hooks->install_host(vyr::ai::HostConfig{data, "production", nullptr});
    state->assistant = hooks;
    std::size_t restored = vyr::restore_ai_settings(*state);
    double ms = ms_since(t);
    if (!installed || restored != 5) {
      std::fprintf(stderr, "start failed: %s\n", installed ? "restore" : installed.error().to_string().c_str());
      return 1;
    }
    if (i >= 0) start.push_back(ms);
  }
  report(fresh ? "first" : "later", start);
  }

  auto hooks = make_hooks();
  state->assistant = hooks;
  std::vector<vyr::ai::WhitelistEntry> wl;
  for (int i = 0; i < 50; ++i) wl.push_back({"user" + std::to_string(i) + "@corp.example", false});
  (void)hooks->set_autonomy(vyr::ai::AutonomyConfig{vyr::ai::AutonomyLevel::WhitelistAuto, wl});
  vyr::ai::AiSettings glossary;
  glossary.glossary.emplace();
  for (int i = 0; i < 200; ++i) glossary.glossary->push_back({"term-" + std::to_string(i), "术语-" + std::to_string(i)});
  hooks->restore_settings(glossary);
  std::vector<double> persist;
  for (int i = -20; i < runs * 20; ++i) {
    auto t = clock_type::now();
    auto n = vyr::persist_ai_settings(*state);
    double ms = ms_since(t);
    if (!n || *n != 3) return 1;
    if (i >= 0) persist.push_back(ms);
  }
  report("persist", persist);
  state.reset();
  fs::remove_all(root);
  return 0;
}
