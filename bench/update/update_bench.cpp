// The updater against nginx on 127.0.0.1:443: catalogue check latency, and a package download with
// its size and SHA-256 check beside curl fetching the same file from the same server in the same
// run (rounds interleaved), with the peak memory of each.
//
// Run: build/bench/update/update_bench [megabytes=200] [rounds=3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/update/update_service.hpp"
#include "app/update/updates.hpp"
#include "tests/app/update/update_servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vyr::update;
using namespace vyr::update::testing;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads the VmHWM line of /proc/self/status, the process's peak resident size in kB. atol skips
// the spaces after the label, and 0 is returned when the line is not found.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
// Writing 5 to clear_refs resets the peak resident size to the current one, so the next peak_kib
// read measures only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes `mb` MiB of pseudo-random bytes in pieces, hashing them; returns the digest.
std::string write_package(const fs::path& p, std::size_t mb) {
  // Each MiB gets its own seed, i + 1, and is hashed as it is written, so the returned digest
  // matches the file without reading it back.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  vyr::Sha256 h;
  for (std::size_t i = 0; i < mb; ++i) {
    std::string chunk = random_bytes(1 << 20, static_cast<unsigned>(i + 1));
    h.update(chunk);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  return h.finish_hex();
}

struct CurlRun {
  double ms = 0;
  long peak_kib = 0;
};

CurlRun run_curl(const fs::path& ca, const std::string& url, const fs::path& out) {
  std::string cmd = "/usr/bin/time -f %M -o '" + (out.string() + ".mem") + "' curl -sf --cacert '" + ca.string() +
                    "' --resolve download.test:443:127.0.0.1 -o '" + out.string() + "' '" + url + "'";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  // The wall time includes starting time and curl, and it is kept even when curl fails. A missing
  // .mem file leaves peak_kib at 0.
  CurlRun r{ms(Clock::now() - t0), 0};
  std::ifstream(out.string() + ".mem") >> r.peak_kib;
  if (rc != 0) std::fprintf(stderr, "curl failed\n");
  return r;
}

// Needs at least one element. For an even count it returns the upper middle value, e.g. index 1 of
// two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  Nginx& nginx = Nginx::get();
  if (!nginx.ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  auto config = std::make_shared<UpdateConfig>(loopback_config(nginx.ca_file()));
  const std::string sha = write_package(nginx.root() / "packages/big.dmg", mb);
  const std::uint64_t size = static_cast<std::uint64_t>(mb) << 20;
  const std::string url = "https://download.test/packages/big.dmg";
  // The catalogue lists one package, 0.4.0, with the size and digest written above, so a client at
  // 0.3.0 sees an update available.
  write_file(nginx.root() / "api/v1/download/packages", catalogue_json({package_json("0.4.0", url, sha, size)}));

  // Catalogue check: a new client and TLS handshake each time, as in the application.
  std::vector<double> checks;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto s = check_update_catalogue(*config, "com.brovane.mail", "0.3.0");
    checks.push_back(ms(Clock::now() - t0));
    if (!s || s->stage != "available") {
      std::fprintf(stderr, "check failed\n");
      return 1;
    }
  }
  // With 200 sorted samples, index 100 is the upper median and index 197 is the 198th value.
  std::sort(checks.begin(), checks.end());
  std::printf("catalogue check: median %.2f ms, p99 %.2f ms, max %.2f ms (200 checks)\n", checks[100], checks[197],
              checks.back());

  ScratchDir scratch{"vyr-update-bench-"};
  UpdateHost host;
  host.current_version = "0.3.0";
  host.bundle_identifier = "com.brovane.mail";
  std::vector<double> ours, theirs;
  long our_peak = 0, their_peak = 0;
  for (int r = 0; r < rounds; ++r) {
    // Each round gets its own app data directory, removed after the download, so no round finds a
    // package left by an earlier one.
    fs::path data = scratch.path / ("data" + std::to_string(r));
    host.app_data_dir = [data]() -> std::expected<fs::path, std::string> { return data; };
    UpdateService service(std::static_pointer_cast<const UpdateConfig>(config));
    if (service.update_check(host).stage != "available") return 1;
    long base = peak_kib();
    // The peak is reset just before the transfer and the baseline is read after the reset.
    // our_peak is therefore the growth above the resident size at the start of the download, the
    // largest over all rounds.
    reset_peak();
    base = peak_kib();
    auto t0 = Clock::now();
    UpdateStatus done = service.update_download(host);
    ours.push_back(ms(Clock::now() - t0));
    our_peak = std::max(our_peak, peak_kib() - base);
    if (done.stage != "ready") {
      std::fprintf(stderr, "download ended %s %s\n", done.stage.c_str(), done.errorCode.c_str());
      return 1;
    }
    fs::remove_all(data);

    CurlRun c = run_curl(nginx.ca_file(), url, scratch.path / "curl.out");
    theirs.push_back(c.ms);
    their_peak = std::max(their_peak, c.peak_kib);
    fs::remove(scratch.path / "curl.out");
  }
  const double mine = median(ours), peer = median(theirs);
  const double mib = static_cast<double>(mb);
  // Throughput is MiB over seconds, e.g. 200 MiB in 1000 ms gives 200 MiB/s. A ratio above 1 means
  // curl took longer than the updater.
  std::printf("download %zu MiB: updater (check + transfer + SHA-256 + rename) median %.0f ms = %.0f MiB/s; "
              "curl (transfer only) median %.0f ms = %.0f MiB/s; ratio %.2f\n",
              mb, mine, mib / (mine / 1000), peer, mib / (peer / 1000), peer / mine);
  std::printf("peak memory: updater growth during the download %ld KiB; curl process peak %ld KiB\n", our_peak,
              their_peak);
  return 0;
}
