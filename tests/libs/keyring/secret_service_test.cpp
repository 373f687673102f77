/*
 * Tests KeychainStore against a real secret service. The outer test starts this same binary under
 * a private D-Bus session through a Python driver, with a filter that selects the phase test. The
 * phase name reaches the inner run through VYR_KEYRING_PHASE. The outer test then searches the
 * combined output for each phase's marker and for a leaked secret. Two more tests cover a missing
 * session bus and a bus that never replies, using EnvGuard to restore the environment they change.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "libs/keyring/legacy_secret_store.hpp"
#include "tests/libs/keyring/vault_fixture.hpp"
#include "tests/support/run_command.hpp"

namespace vyr::keyring {
namespace {

using namespace vyr::keyring::testing;
constexpr const char* kSvc = "com.brovane.mail";

std::string phase() {
  const char* p = std::getenv("VYR_KEYRING_PHASE");
  return p ? p : "";
}

// The phases below run inside keyring_session.py; this test starts it under a private bus.
TEST(SecretService, RealServiceUnderPrivateBus) {
  // Inside a phase run, this outer test must not start another session.
  if (!phase().empty()) GTEST_SKIP() << "inner phase";
  // The test binary's own path, so the driver can run this same executable again.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "dbus-run-session --config-file=" VYR_SOURCE_DIR "/tests/support/dbus-session.conf -- /usr/bin/python3 " VYR_SOURCE_DIR "/tests/support/keyring_session.py '" + self +
                    "' --gtest_filter='SecretServicePhase.*' 2>&1";
  auto [out, status] = vyr::testing::run_command(cmd);
  // run_command reports -1 when the command could not be started; any other status is decoded with
  // WIFEXITED.
  ASSERT_NE(status, -1) << "could not start " << cmd;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // A phase prints its marker only if none of its ASSERTs failed, because a failed ASSERT returns
  // before the final printf.
  for (const char* ph : {"no-service", "unlocked", "locked"})
    EXPECT_NE(out.find(std::string("phase ") + ph + " ran"), std::string::npos) << out;
  // The command ends in 2>&1, so the secret must appear in neither stdout nor stderr.
  EXPECT_EQ(out.find("legacy-secret-value"), std::string::npos) << "a secret reached the output";
}

TEST(SecretServicePhase, Answers) {
  const std::string ph = phase();
  if (ph.empty()) GTEST_SKIP() << "runs inside the keyring session";
  KeychainStore store;
  auto started = std::chrono::steady_clock::now();
  // With no service on the bus, get must succeed with nothing, not fail, and do so within three
  // seconds.
  if (ph == "no-service") {
    auto got = store.get(kSvc, "legacy-account");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  } else if (ph == "unlocked") {
    auto got = store.get(kSvc, "legacy-account");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(**got == "legacy-secret-value");
    EXPECT_EQ(*store.get(kSvc, "missing-account"), std::nullopt);
    // An item the store will not hand back as text fails with a fixed message instead of returning
    // its bytes.
    EXPECT_EQ(store.get(kSvc, "binary-account").error().message, "钥匙串条目不是合法 UTF-8");

    // The vault takes the item over once and keeps it after the item changes.
    TempDir dir;
    // The vault's legacy source is a second KeychainStore, so a vault miss reads through to the
    // real service.
    FileVault vault((dir.path() / "credentials").string(), std::make_unique<KeychainStore>());
    auto migrated = vault.get(kSvc, "legacy-account");
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
    EXPECT_TRUE(*migrated == std::optional<std::string>("legacy-secret-value"));
    EXPECT_EQ(vault.get(kSvc, "binary-account").error().message, "钥匙串条目不是合法 UTF-8");
    // The failed read must leave no entry at all for binary-account, not even a null one.
    EXPECT_EQ(read_vault((dir.path() / "credentials").string())->count(std::string(kSvc) + '\x1f' + "binary-account"), 0u);

    // set replaces, remove of a missing item succeeds.
    ASSERT_TRUE(store.set(kSvc, "written", "one").has_value());
    ASSERT_TRUE(store.set(kSvc, "written", "two").has_value());
    EXPECT_TRUE(*store.get(kSvc, "written") == std::optional<std::string>("two"));
    ASSERT_TRUE(store.remove(kSvc, "written").has_value());
    ASSERT_TRUE(store.remove(kSvc, "written").has_value());
    EXPECT_EQ(*store.get(kSvc, "written"), std::nullopt);
    // Removal through the vault makes later vault reads answer nothing.
    ASSERT_TRUE(vault.remove(kSvc, "legacy-account").has_value());
    EXPECT_EQ(*vault.get(kSvc, "legacy-account"), std::nullopt);
  } else if (ph == "locked") {
    auto got = store.get(kSvc, "legacy-account");
    ASSERT_FALSE(got.has_value());
    // The test matches the exact error text, including the status code the store reports.
    EXPECT_EQ(got.error().message, "读取钥匙串 失败：SecItem 状态码 -25308");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "no prompt was waited for";
  }
  std::printf("phase %s ran\n", ph.c_str());
}

// Sets one variable, or unsets it for a null value, and on destruction restores its earlier value
// or its absence, so later tests see the original environment.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) ::setenv(n, v, 1);
    else ::unsetenv(n);
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(SecretService, NoSessionBusMeansNothing) {
  if (!phase().empty()) GTEST_SKIP();
  // With neither the bus address nor the runtime directory set, the store has no bus to reach and
  // must answer nothing.
  EnvGuard a("DBUS_SESSION_BUS_ADDRESS", nullptr), b("XDG_RUNTIME_DIR", nullptr);
  auto got = KeychainStore().get(kSvc, "anything");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

// A bus socket that accepts and then never answers: the short time-out answers nothing.
TEST(SecretService, SilentBusTimesOutToNothing) {
  if (!phase().empty()) GTEST_SKIP();
  TempDir dir;
  std::string path = (dir.path() / "bus").string();
  // The kernel completes connections to this listening socket into its backlog, but nothing ever
  // reads from them or replies.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  EnvGuard e("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  auto started = std::chrono::steady_clock::now();
  // With a 300 ms time-out, the two-second bound shows that the wait for a reply was cut short.
  auto got = KeychainStore(std::chrono::milliseconds(300)).get(kSvc, "anything");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_LT(took, std::chrono::seconds(2));
  ::close(fd);
}

}  // namespace
}  // namespace vyr::keyring
