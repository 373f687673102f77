// Starting the paired core as an assistant operation does: hash of the real core executable,
// spawn, "initialize" (spawn_core), then shutdown. Interleaved in the same run with the core's
// own spawn-to-initialize figure (the core's start-up bench driver: spawn without checks, one
// frame out, its answer back), so the ratio shows what pairing adds. Median and p99 of 200 runs
// after 5 warm-up runs, with the load average.
//   mail_ai_core_launch [runs]
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "mail-ai/corehost/core_launch.hpp"
#include "tests/support/core_host/host_simulator.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using vyr::corehost::CoreConnection;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, p99;
};
// Sorts its own copy, so callers keep their order. The median is the upper middle element, and the
// p99 index is size*99/100, clamped to the last element. With 200 samples that is v[100] and
// v[198]; with one sample both are v[0]. At least one sample is required, so runs must be
// positive.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}
void report(const char* what, const Figures& f) { std::printf("%-44s median %8.3f ms   p99 %8.3f ms\n", what, f.median, f.p99); }

}  // namespace

int main(int argc, char** argv) {
  // Five warm-up runs are added on top of this count and then discarded.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string bin = std::string(VYR_BINARY_DIR) + "/bin";
  const std::string core = bin + "/core/vyr-core-mail";
  // The as-built core is verified against this compiled-in pin unchanged; the stripped copy gets a
  // pin of its own below.
  const auto& pin = vyr::corehost::compiled_core_pin();
  vyr::corehost::SpawnOptions options;
  // The core sits at bin/core/vyr-core-mail beside this bin/vyr-mail path. The temporary root
  // rebuilds that same layout for the stripped copy.
  options.location = vyr::corehost::CoreLocationInputs{};
  options.location->executable = bin + "/vyr-mail";

  // The bare spawn sends the manifest's product_core binding, so both paths answer the same
  // initialize request.
  std::ifstream manifest(bin + "/core/core-manifest.json");
  vyr::testing::Json binding = vyr::testing::Json::parse(manifest)["binding"];
  const std::string init =
      vyr::testing::Json{{"id", 1}, {"method", "initialize"}, {"params", {{"product_core", binding}}}}.dump();

  // A stripped copy (the size a release package ships) in a layout of its own, with pins and a
  // manifest naming its bytes.
  char tmpl[] = "/tmp/vyr-stripped-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/bin/core");
  const std::string stripped = root + "/bin/core/vyr-core-mail";
  // Any nonzero exit from strip ends the bench with status 1 before anything is timed.
  if (std::system(("strip -o " + stripped + " " + core).c_str()) != 0) return 1;
  std::string stripped_bytes;
  {
    std::ifstream in(stripped, std::ios::binary);
    stripped_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string stripped_sha = vyr::corehost::sha256_hex(stripped_bytes);
  // Only the size and SHA-256 change, so every other pin field stays the same as the as-built
  // pin's.
  vyr::corehost::CorePin stripped_pin = pin;
  stripped_pin.binary_bytes = stripped_bytes.size();
  stripped_pin.binary_sha256 = stripped_sha;
  {
    std::ifstream in(bin + "/core/core-manifest.json");
    auto m = vyr::testing::Json::parse(in);
    // The copied manifest names the stripped bytes, so spawn_core under the temporary root finds a
    // manifest that matches its executable.
    m["binary"]["bytes"] = stripped_bytes.size();
    m["binary"]["sha256"] = stripped_sha;
    std::ofstream(root + "/bin/core/core-manifest.json") << m.dump();
  }
  vyr::corehost::SpawnOptions stripped_options;
  // The pointer refers to the local stripped_pin, which lives until main returns and so outlasts
  // every spawn.
  stripped_options.pin = &stripped_pin;
  stripped_options.location = vyr::corehost::CoreLocationInputs{};
  stripped_options.location->executable = root + "/bin/vyr-mail";

  std::vector<double> verify, verify_stripped, launch, launch_stripped, bare, shutdown;
  for (int i = 0; i < runs + 5; ++i) {
    // The descriptor is opened and closed outside the timed span, so only verify_core_descriptor
    // is measured.
    int fd = ::open(core.c_str(), O_RDONLY | O_CLOEXEC);
    auto v0 = clock_type::now();
    auto ok = vyr::corehost::verify_core_descriptor(fd, pin);
    auto v1 = clock_type::now();
    ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "verify: %s\n", ok.error().c_str());
      return 1;
    }
    fd = ::open(stripped.c_str(), O_RDONLY | O_CLOEXEC);
    auto w0 = clock_type::now();
    ok = vyr::corehost::verify_core_descriptor(fd, stripped_pin);
    auto w1 = clock_type::now();
    ::close(fd);
    if (!ok) return 1;

    auto t0 = clock_type::now();
    auto conn = vyr::corehost::spawn_core(vyr::corehost::CoreHostContext{}, options);
    auto t1 = clock_type::now();
    if (!conn) {
      std::fprintf(stderr, "spawn_core: %s\n", conn.error().c_str());
      return 1;
    }
    // Shutdown takes the connection by move; t2 - t1 is the "shutdown -> reaped" figure.
    CoreConnection::shutdown(std::move(*conn));
    auto t2 = clock_type::now();

    auto s0 = clock_type::now();
    auto sconn = vyr::corehost::spawn_core(vyr::corehost::CoreHostContext{}, stripped_options);
    auto s1 = clock_type::now();
    if (!sconn) {
      std::fprintf(stderr, "spawn_core (stripped): %s\n", sconn.error().c_str());
      return 1;
    }
    CoreConnection::shutdown(std::move(*sconn));

    // This span covers spawn, one initialize frame and its answer. Closing input and waiting for
    // exit fall outside it.
    auto b0 = clock_type::now();
    auto endpoint = vyr::testing::CoreEndpoint::spawn(core);
    endpoint.write_body(init);
    auto answer = endpoint.read_body();
    auto b1 = clock_type::now();
    if (!answer) return 1;
    endpoint.close_input();
    endpoint.wait_exit();
    // Warm-up runs still go through every step, so caches and the page cache are primed before any
    // sample is kept.
    if (i < 5) continue;
    verify.push_back(ms(v1 - v0));
    verify_stripped.push_back(ms(w1 - w0));
    launch.push_back(ms(t1 - t0));
    launch_stripped.push_back(ms(s1 - s0));
    shutdown.push_back(ms(t2 - t1));
    bare.push_back(ms(b1 - b0));
  }
  std::filesystem::remove_all(root);
  double load[3] = {0, 0, 0};
  // getloadavg returns how many values it filled; the line is printed only when it filled at least
  // one.
  if (::getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("core executable: %llu bytes as built, %zu bytes stripped; %d runs\n",
              static_cast<unsigned long long>(pin.binary_bytes), stripped_bytes.size(), runs);
  auto fb = figures(bare), fl = figures(launch), fls = figures(launch_stripped);
  report("verify (size + SHA-256), as built", figures(verify));
  report("verify (size + SHA-256), stripped", figures(verify_stripped));
  report("spawn_core, as built", fl);
  report("spawn_core, stripped", fls);
  report("core alone: spawn -> initialize answered", fb);
  report("shutdown -> reaped", figures(shutdown));
  // Each ratio divides a spawn_core figure by the bare figure; for example, 12 ms over 8 ms prints
  // 1.50x.
  std::printf("spawn_core / core alone: as built median %.2fx p99 %.2fx; stripped median %.2fx p99 %.2fx\n",
              fl.median / fb.median, fl.p99 / fb.p99, fls.median / fb.median, fls.p99 / fb.p99);
  return 0;
}
