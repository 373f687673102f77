#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/libs/keyring/vault_fixture.hpp"

namespace vyr::keyring {
namespace {

using namespace vyr::keyring::testing;

// Runs `n` set/get pairs on keys of its own; returns the number of failures.
int hammer(const std::string& root, const std::string& tag, int n) {
  FileVault vault(root, std::make_unique<FakeLegacy>());
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    std::string key = tag + "-" + std::to_string(i);
    std::string value = "value-" + key;
    if (!vault.set("svc", key, value)) ++failures;
    auto got = vault.get("svc", key);
    if (!got || *got != value) ++failures;
  }
  return failures;
}

// Two processes (and a thread in each) interleave writes through the file lock and the
// write-then-rename replacement: the vault stays parseable and no write is lost.
TEST(CredentialVaultProcesses, InterleavedWritersLoseNothing) {
  TempDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");  // tmpfs: the lock is tested, not the disk
  const std::string root = (dir.path() / "credentials").string();
  constexpr int kPerWriter = 500;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    std::thread t([&] { failures += hammer(root, "child-thread", kPerWriter); });
    failures += hammer(root, "child", kPerWriter);
    t.join();
    ::_exit(failures == 0 ? 0 : 1);
  }
  int failures = 0;
  std::thread t([&] { failures += hammer(root, "parent-thread", kPerWriter); });
  failures += hammer(root, "parent", kPerWriter);
  t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);

  auto entries = read_vault(root);
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  EXPECT_EQ(entries->size(), 4u * kPerWriter);
  FileVault vault(root, std::make_unique<FakeLegacy>());
  for (const char* tag : {"child", "child-thread", "parent", "parent-thread"})
    for (int i = 0; i < kPerWriter; ++i) {
      std::string key = std::string(tag) + "-" + std::to_string(i);
      auto got = vault.get("svc", key);
      ASSERT_TRUE(got.has_value() && *got == "value-" + key) << key;
    }
  for (auto& e : std::filesystem::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << "temporary file left behind";
}

}  // namespace
}  // namespace vyr::keyring
