#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/secrets/secret_store.hpp"

namespace vyr {
namespace {

namespace fs = std::filesystem;
constexpr const char* kService = "com.brovane.mail";

Runtime& runtime() {
  static Runtime rt(Runtime::Options{2, 4});
  return rt;
}

template <class T>
T run(asio::awaitable<T> op) {
  return runtime().block_on(std::move(op));
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/vyr-secrets-XXXXXX";
    home_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home_.c_str(), 1);
    // No desktop secret service: the legacy source answers nothing.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path vault_file() const { return home_ / ".local/share/vyr/credentials/credentials.enc"; }

  fs::path home_;
  SecretStore store_{kService, runtime()};
  CredentialAccess access_{kService};
};

TEST_F(Secrets, BothDoorsShareOneVault) {
  ASSERT_TRUE(run(store_.set("acct-1", "pw-through-store")).has_value());
  auto a = access_.get("acct-1");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, "pw-through-store");

  ASSERT_TRUE(access_.set("acct-2", "pw-through-access").has_value());
  auto s = run(store_.get("acct-2"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "pw-through-access");
}

TEST_F(Secrets, MissingSecret) {
  auto s = run(store_.get("never"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MailErrorKind::NeedsReauth);
  auto a = access_.get("never-either");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, std::nullopt);

  ASSERT_TRUE(run(store_.set("gone", "x")).has_value());
  ASSERT_TRUE(run(store_.remove("gone")).has_value());
  EXPECT_EQ(run(store_.get("gone")).error().kind(), MailErrorKind::NeedsReauth);
  EXPECT_EQ(*access_.get("gone"), std::nullopt);
  ASSERT_TRUE(access_.remove("never-stored").has_value());
}

TEST_F(Secrets, CorruptVaultMapping) {
  ASSERT_TRUE(run(store_.set("k", "v")).has_value());
  std::ofstream(vault_file(), std::ios::trunc) << "{}";
  auto g = run(store_.get("k"));
  EXPECT_EQ(g.error().kind(), MailErrorKind::NeedsReauth);
  auto st = run(store_.set("k", "v2"));
  EXPECT_EQ(st.error().kind(), MailErrorKind::Storage);
  EXPECT_EQ(st.error().text(), "credential save failed");
  auto rm = run(store_.remove("k"));
  EXPECT_EQ(rm.error().kind(), MailErrorKind::Storage);
  EXPECT_EQ(rm.error().text(), "credential removal failed");
  EXPECT_EQ(access_.get("k").error(), "credential unavailable; sign in again");
  EXPECT_EQ(access_.set("k", "v").error(), "credential save failed");
  EXPECT_EQ(access_.remove("k").error(), "credential removal failed");
}

TEST_F(Secrets, UnopenableVaultMapping) {
  for (const char* home : {static_cast<const char*>(nullptr), "relative"}) {
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
    for (auto r : {run(store_.set("k", "v")), run(store_.remove("k"))}) {
      EXPECT_EQ(r.error().kind(), MailErrorKind::Storage);
      EXPECT_EQ(r.error().text(), kVaultUnavailable);
    }
    auto g = run(store_.get("k"));
    EXPECT_EQ(g.error().kind(), MailErrorKind::Storage);
    EXPECT_EQ(g.error().text(), kVaultUnavailable);
    EXPECT_EQ(access_.get("k").error(), "credential unavailable; sign in again");
    EXPECT_EQ(access_.set("k", "v").error(), "credential save failed");
    EXPECT_EQ(access_.remove("k").error(), "credential removal failed");
  }
}

TEST_F(Secrets, ThrowingJobBecomesInternalJoinError) {
  auto r = run(run_blocking_job<int>(runtime(), [] () -> MailResult<int> { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Internal);
  EXPECT_EQ(r.error().text(), "join: boom");
}

TEST_F(Secrets, NoSecretReachesOutputOrErrors) {
  const std::string secret = "S3cret-Value-7f1e";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<std::string> texts;
  ASSERT_TRUE(run(store_.set("k", secret)).has_value());
  ASSERT_TRUE(access_.set("k2", secret).has_value());
  std::ofstream(vault_file(), std::ios::app) << "garbage";
  texts.push_back(run(store_.set("k", secret)).error().text());
  texts.push_back(access_.set("k", secret).error());
  texts.push_back(access_.get("k").error());
  std::string out = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(secret), std::string::npos);
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  std::ifstream f(vault_file());
  std::string file((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(file.find(secret), std::string::npos);
}

}  // namespace
}  // namespace vyr
