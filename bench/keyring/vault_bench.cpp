// Credential vault latency: gets and sets on a vault of 200 entries, on 1 and 8 threads, beside
// the desktop keyring (gnome-keyring) reached in-process through libsecret and through the
// `secret-tool` command. Prints p50/p99 per call in microseconds. Fair by: the same 200 entries in
// both, every get checked to find its value (the counts found are printed), and ten rounds in which
// each kind of call runs on ours and then on the peer, so machine load falls on both alike.
//
// Run: build/bench/keyring/keyring_vault_bench [vault-folder-parent]
// (re-runs itself under a private bus with an unlocked gnome-keyring for the peer figures)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/keyring/file_vault.hpp"
#include "libs/keyring/legacy_secret_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vyr::keyring::FileVault;
using vyr::keyring::KeychainStore;

struct Stats {
  std::vector<double> us;
  void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  double pct(double p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};

void report(const char* what, Stats s) {
  std::printf("%-44s n=%5zu  p50 %9.1f us  p99 %9.1f us\n", what, s.us.size(), s.pct(0.50), s.pct(0.99));
}

// Calls `op(i)` `total` times spread over `threads` threads; each call timed on its own.
template <class Op>
Stats timed(int threads, int total, Op op) {
  Stats all;
  std::mutex m;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      Stats mine;
      for (int i = t; i < total; i += threads) {
        auto start = Clock::now();
        op(i);
        mine.add(Clock::now() - start);
      }
      std::lock_guard g(m);
      all.us.insert(all.us.end(), mine.us.begin(), mine.us.end());
    });
  }
  for (auto& t : ts) t.join();
  return all;
}

int run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string key(int i) { return "account-" + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VYR_BENCH_KEYRING")) {
    // Peer figures need a keyring: run again inside a private bus with gnome-keyring.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd = "dbus-run-session --config-file=" VYR_SOURCE_DIR "/tests/support/dbus-session.conf -- /usr/bin/python3 " VYR_SOURCE_DIR
                      "/bench/keyring/with_keyring.py '" + self + "'";
    for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
    cmd += " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  std::filesystem::path parent = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  std::filesystem::path root = parent / ("vyr-vault-bench-" + std::to_string(getpid()));
  const char* svc = "com.brovane.mail";
  {
    FileVault vault(root.string(), nullptr);
    for (int i = 0; i < 200; ++i) vault.set(svc, key(i), "secret-value-" + std::to_string(i) + std::string(40, 'x'));
  }
  std::printf("vault: 200 entries in %s (%ju bytes)\n", root.c_str(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(root / "credentials.enc")));
  std::mt19937 rng(42);
  std::vector<int> order(1000);
  for (auto& o : order) o = static_cast<int>(rng() % 200);

  // The peer: gnome-keyring with the same 200 items.
  KeychainStore keyring;
  for (int i = 0; i < 200; ++i)
    if (!keyring.set(svc, key(i), "secret-value-" + std::to_string(i) + std::string(40, 'x'))) {
      std::printf("keyring unavailable\n");
      std::filesystem::remove_all(root);
      return 1;
    }
  auto append = [](Stats& to, Stats from) { to.us.insert(to.us.end(), from.us.begin(), from.us.end()); };
  Stats vault_get[2], ring_get[2], vault_set[2], tool_lookup, tool_store;
  std::atomic<int> vault_found{0}, ring_found{0};
  const int kThreads[2] = {1, 8};
  for (int round = 0; round < 10; ++round) {
    for (int t = 0; t < 2; ++t) {
      append(vault_get[t], timed(kThreads[t], 100, [&](int i) {
               FileVault vault(root.string(), nullptr);
               auto v = vault.get(svc, key(order[static_cast<std::size_t>(round * 100 + i)]));
               if (v && *v) ++vault_found;
             }));
      append(ring_get[t], timed(kThreads[t], 100, [&](int i) {
               auto v = keyring.get(svc, key(order[static_cast<std::size_t>(round * 100 + i)]));
               if (v && *v) ++ring_found;
             }));
      append(vault_set[t], timed(kThreads[t], 10, [&](int i) {
               FileVault vault(root.string(), nullptr);
               if (!vault.set(svc, key((round * 10 + i) % 200), "new-value-" + std::to_string(i))) std::abort();
             }));
    }
    append(tool_lookup, timed(1, 10, [&](int i) {
             run_command({"secret-tool", "lookup", "service", svc, "account",
                          key(order[static_cast<std::size_t>(round * 10 + i)])}, "");
           }));
    append(tool_store, timed(1, 5, [&](int i) {
             run_command({"secret-tool", "store", "--label=bench", "service", svc, "account", key((round * 5 + i) % 200)},
                         "new-value");
           }));
  }
  for (int t = 0; t < 2; ++t) {
    char label[64];
    std::snprintf(label, sizeof label, "vault get (%d thread%s)", kThreads[t], t ? "s" : "");
    report(label, vault_get[t]);
    std::snprintf(label, sizeof label, "gnome-keyring get via libsecret (%d thr)", kThreads[t]);
    report(label, ring_get[t]);
  }
  std::printf("values found: vault %d of 2000, gnome-keyring %d of 2000\n", vault_found.load(), ring_found.load());
  for (int t = 0; t < 2; ++t) {
    char label[64];
    std::snprintf(label, sizeof label, "vault set (%d thread%s, fsync)", kThreads[t], t ? "s" : "");
    report(label, vault_set[t]);
  }
  report("secret-tool lookup (process per call)", tool_lookup);
  report("secret-tool store (process per call)", tool_store);
  std::filesystem::remove_all(root);
  return 0;
}
