// Start-up of the core as the host sees it: spawn to answered "initialize" (median of 100 runs
// after 5 warm-up runs), then shutdown and exit. The same round trip through /bin/cat (spawn,
// one frame in, the same frame back) is measured in the same run as the floor that process
// creation and pipes set on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "tests/support/core_host/host_simulator.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using vyr::testing::CoreEndpoint;
using vyr::testing::Json;

struct Figures {
  double p10, median, p90;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 10], v[v.size() / 2], v[v.size() * 9 / 10]};
}

void report(const char* what, const Figures& f) {
  std::printf("%-34s median %7.3f ms  p10 %7.3f ms  p90 %7.3f ms\n", what, f.median, f.p10, f.p90);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : vyr::testing::core_binary_path();
  std::ifstream manifest(path.substr(0, path.rfind('/')) + "/core-manifest.json");
  if (!manifest) {
    std::fprintf(stderr, "no core-manifest.json beside %s\n", path.c_str());
    return 1;
  }
  Json binding = Json::parse(manifest)["binding"];
  std::string init = Json{{"id", 1}, {"method", "initialize"}, {"params", {{"product_core", binding}}}}.dump();
  std::string bye = R"({"id":2,"method":"shutdown"})";

  std::vector<double> core_init, core_exit, cat_round;
  for (int i = 0; i < 105; ++i) {
    auto t0 = clock_type::now();
    auto core = CoreEndpoint::spawn(path);
    core.write_body(init);
    auto answer = core.read_body();
    auto t1 = clock_type::now();
    if (!answer || Json::parse(*answer).contains("error")) {
      std::fprintf(stderr, "initialize failed\n");
      return 1;
    }
    core.write_body(bye);
    core.read_body();
    core.wait_exit();
    auto t2 = clock_type::now();

    auto c0 = clock_type::now();
    CoreEndpoint::SpawnOptions cat_options;
    cat_options.args = {};
    auto cat = CoreEndpoint::spawn("/bin/cat", cat_options);
    cat.write_body(init);
    auto echoed = cat.read_body();
    auto c1 = clock_type::now();
    cat.close_input();
    cat.wait_exit();
    if (!echoed) return 1;
    if (i < 5) continue;
    core_init.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    core_exit.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    cat_round.push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
  }
  auto a = figures(core_init), b = figures(core_exit), c = figures(cat_round);
  report("core: spawn -> initialize answered", a);
  report("core: spawn -> shutdown -> exit", b);
  report("/bin/cat: spawn -> frame echoed", c);
  std::printf("core start-up above the process floor: %.3f ms (ratio %.2f)\n", a.median - c.median, a.median / c.median);
  return 0;
}
