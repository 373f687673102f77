// The package download from nginx on 127.0.0.1:443 through the update commands: streaming with
// progress, size and SHA-256 checks, the move to the final name, the ready package, reuse of a
// verified package, cancellation and resuming with a Range request, and damaged partial files.
#include <gtest/gtest.h>

#include <thread>

#include "app/update/update_service.hpp"
#include "app/update/updates.hpp"
#include "tests/app/update/update_servers.hpp"

namespace vyr::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
const fs::path kStablePath = "api/v1/download/packages";

struct Download : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(Nginx::get().ready()); }
  ScratchDir data;
  std::string package = random_bytes(kSize, 11);
  std::string sha = sha256_of(package);
  UpdateHost host;

  void SetUp() override {
    write_file(Nginx::get().root() / "packages/vyr-mail-0.4.0.dmg", package);
    publish("/packages/vyr-mail-0.4.0.dmg");
    host.current_version = "0.3.0";
    host.bundle_identifier = "com.brovane.mail";
    host.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data.path; };
  }
  // Points the stable catalogue at a path on download.test. The digest text and size default to
  // the real ones, and tests override them to make mismatches.
  void publish(std::string_view path, std::optional<std::string> sha_text = std::nullopt, std::uint64_t size = kSize) {
    write_file(Nginx::get().root() / kStablePath,
               catalogue_json({package_json("0.4.0", "https://download.test" + std::string(path),
                                            sha_text.value_or(sha), size)}));
  }
  // Each call makes a new service with no state in memory, like a new run of the application; only
  // the files on disk carry over.
  std::unique_ptr<UpdateService> service() {
    return std::make_unique<UpdateService>(std::make_shared<const UpdateConfig>(loopback_config(Nginx::get().ca_file())));
  }
  fs::path folder() const { return data.path / "updates" / sha; }
  // The access-log lines of package requests made after `from` lines.
  // `made` is the number of requests made since then.
  std::vector<std::string> package_requests(std::size_t from, std::size_t made) const {
    std::vector<std::string> out;
    auto log = Nginx::get().log_with(from + made);
    for (std::size_t i = from; i < log.size(); ++i) {
      // Catalogue requests are dropped, so only package transfers are counted.
      if (log[i].find("/packages/vyr-mail") != std::string::npos) out.push_back(log[i]);
    }
    return out;
  }
};

TEST_F(Download, DownloadsVerifiesAndKeepsTheReadyPackage) {
  auto s = service();
  ASSERT_EQ(s->update_check(host).stage, "available");
  std::size_t mark = Nginx::get().log_with(0).size();
  UpdateStatus done = s->update_download(host);
  EXPECT_EQ(done.stage, "ready");
  EXPECT_EQ(done.errorCode, "");
  EXPECT_EQ(done.receivedBytes, kSize);
  EXPECT_EQ(done.totalBytes, kSize);
  EXPECT_TRUE(read_file(folder() / "package.dmg") == package);
  EXPECT_FALSE(fs::exists(folder() / "package.part"));
  auto ready = s->ready_package();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->path, (folder() / "package.dmg").string());
  EXPECT_EQ(ready->status.latestVersion, "0.4.0");
  EXPECT_EQ(ready->status.expected_sha256, sha);
  auto requests = package_requests(mark, 1);
  ASSERT_EQ(requests.size(), 1u);
  // A whole transfer with no Range header ("-"), status 200, all kSize bytes, the update user
  // agent and no token.
  EXPECT_EQ(requests[0], "/packages/vyr-mail-0.4.0.dmg \"-\" 200 " + std::to_string(kSize) +
                             " \"VYR-Mail-Update/0.3.0\" \"no\"");

  // Another run of the application finds the verified package and fetches nothing.
  auto again = service();
  ASSERT_EQ(again->update_check(host).stage, "available");
  mark = Nginx::get().log_with(0).size();
  done = again->update_download(host);
  EXPECT_EQ(done.stage, "ready");
  EXPECT_EQ(done.receivedBytes, kSize);
  EXPECT_EQ(done.totalBytes, kSize);
  EXPECT_TRUE(package_requests(mark, 1).empty());  // the fresh check only
  EXPECT_TRUE(again->ready_package());
}

TEST_F(Download, CancelKeepsThePartialFileAndTheNextDownloadResumesWithARange) {
  publish("/slow/packages/vyr-mail-0.4.0.dmg");  // 1 MiB/s
  auto s = service();
  ASSERT_EQ(s->update_check(host).stage, "available");
  UpdateStatus cancelled;
  // The download runs on its own thread so this thread can poll progress and cancel midway.
  std::thread t([&] { cancelled = s->update_download(host); });
  // Progress is published while the body arrives.
  UpdateStatus progress;
  // Polls at most 1000 times every 5 ms, about five seconds, until 600 KiB have arrived.
  for (int i = 0; i < 1000; ++i) {
    progress = s->update_status(host);
    if (progress.receivedBytes >= 600 * 1024) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(progress.stage, "downloading");
  EXPECT_EQ(progress.totalBytes, kSize);
  EXPECT_GT(progress.receivedBytes, 0u);
  EXPECT_LT(progress.receivedBytes, kSize);
  s->update_cancel();
  t.join();
  EXPECT_EQ(cancelled.stage, "cancelled");
  EXPECT_EQ(cancelled.errorCode, "cancelled");
  // Cancelling keeps the bytes received so far as package.part, and they must be a prefix of the
  // package.
  const std::uint64_t kept = fs::file_size(folder() / "package.part");
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, kSize);
  EXPECT_TRUE(read_file(folder() / "package.part") == package.substr(0, kept));

  publish("/packages/vyr-mail-0.4.0.dmg");
  std::size_t mark = Nginx::get().log_with(0).size();
  UpdateStatus done = s->update_download(host);
  EXPECT_EQ(done.stage, "ready");
  EXPECT_EQ(done.errorCode, "");
  EXPECT_TRUE(read_file(folder() / "package.dmg") == package);
  auto requests = package_requests(mark, 2);
  ASSERT_EQ(requests.size(), 1u);
  // The resume asks for "bytes=<kept>-" and receives 206 with the rest; for example, with kept =
  // 700000 the body is 3145745 - 700000 = 2445745 bytes.
  EXPECT_EQ(requests[0], "/packages/vyr-mail-0.4.0.dmg \"bytes=" + std::to_string(kept) + "-\" 206 " +
                             std::to_string(kSize - kept) + " \"VYR-Mail-Update/0.3.0\" \"no\"");
}

TEST_F(Download, DamagedPartialFilesAreNotKept) {
  auto s = service();
  // A partial file of the right bytes but one too many: deleted, fetched again from the start.
  write_file(folder() / "package.part", package + "x");
  s->update_check(host);
  std::size_t mark = Nginx::get().log_with(0).size();
  EXPECT_EQ(s->update_download(host).stage, "ready");
  auto requests = package_requests(mark, 2);
  ASSERT_EQ(requests.size(), 1u);
  // A partial file longer than the package is deleted, so no Range is sent and the whole file
  // comes with 200.
  EXPECT_TRUE(requests[0].starts_with("/packages/vyr-mail-0.4.0.dmg \"-\" 200")) << requests[0];

  // A corrupted partial file: the appended file fails the digest and is deleted; the next
  // download starts from 0.
  auto fresh = service();
  // The final file from the first half is removed so the service has to use the partial file.
  fs::remove(folder() / "package.dmg");
  std::string corrupt = package.substr(0, 1000);
  // One flipped bit in byte 10 leaves the size plausible; only the digest of the finished file can
  // catch it.
  corrupt[10] ^= 1;
  write_file(folder() / "package.part", corrupt);
  fresh->update_check(host);
  mark = Nginx::get().log_with(0).size();
  UpdateStatus failed = fresh->update_download(host);
  EXPECT_EQ(failed.stage, "failed");
  EXPECT_EQ(failed.errorCode, "integrity_failed");
  EXPECT_FALSE(fs::exists(folder() / "package.part"));
  EXPECT_EQ(fresh->update_download(host).stage, "ready");
  requests = package_requests(mark, 4);
  ASSERT_EQ(requests.size(), 2u);
  // The first attempt resumed from 1000 and failed the digest. After package.part was deleted, the
  // second started from 0.
  EXPECT_TRUE(requests[0].starts_with("/packages/vyr-mail-0.4.0.dmg \"bytes=1000-\" 206")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("/packages/vyr-mail-0.4.0.dmg \"-\" 200")) << requests[1];
}

TEST_F(Download, CompletePartialIsVerifiedWithoutARequest) {
  // A partial file that already holds the whole package is checked and moved to package.dmg with
  // no transfer.
  write_file(folder() / "package.part", package);
  auto s = service();
  s->update_check(host);
  std::size_t mark = Nginx::get().log_with(0).size();
  UpdateStatus done = s->update_download(host);
  EXPECT_EQ(done.stage, "ready");
  EXPECT_TRUE(package_requests(mark, 1).empty());
  EXPECT_TRUE(read_file(folder() / "package.dmg") == package);
}

TEST_F(Download, ChangedFinalPackageIsFetchedAgain) {
  std::string changed = package;
  // Flips one bit in the middle of the final file, so it must fail verification and be fetched
  // again.
  changed[kSize / 2] ^= 0x40;
  write_file(folder() / "package.dmg", changed);
  auto s = service();
  s->update_check(host);
  std::size_t mark = Nginx::get().log_with(0).size();
  EXPECT_EQ(s->update_download(host).stage, "ready");
  EXPECT_EQ(package_requests(mark, 2).size(), 1u);
  EXPECT_TRUE(read_file(folder() / "package.dmg") == package);
}

TEST_F(Download, WrongDigestOrSizeIsIntegrityFailed) {
  auto s = service();
  std::string wrong = std::string(64, '0');
  // The first pass publishes a digest of all zeros with the right size; the second publishes the
  // right digest with a size 5 bytes too large.
  for (auto [digest, size] : {std::pair{wrong, kSize}, std::pair{sha, kSize + 5}}) {
    publish("/packages/vyr-mail-0.4.0.dmg", digest, size);
    s->update_check(host);
    UpdateStatus failed = s->update_download(host);
    EXPECT_EQ(failed.stage, "failed");
    EXPECT_EQ(failed.errorCode, "integrity_failed");
    // The failed file is gone from the folder named after the published digest.
    EXPECT_FALSE(fs::exists(data.path / "updates" / digest / "package.part"));
    EXPECT_FALSE(s->ready_package());
  }
}

TEST_F(Download, UpperCaseDigestMatches) {
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish("/packages/vyr-mail-0.4.0.dmg", upper);
  auto s = service();
  s->update_check(host);
  EXPECT_EQ(s->update_download(host).stage, "ready");
  EXPECT_TRUE(fs::exists(data.path / "updates" / upper / "package.dmg"));
}

TEST_F(Download, PackageNameWithoutAnAllowedExtensionIsRefusedBeforeAnyTransfer) {
  // Refused names are another extension, no extension, a dot only in the directory, and an
  // upper-case ".DMG".
  for (const char* path : {"/packages/vyr-mail-0.4.0.zip", "/packages/vyr-mail", "/packages.d/vyr-mail",
                           "/packages/vyr-mail.DMG"}) {
    publish(path);
    auto s = service();
    s->update_check(host);
    std::size_t mark = Nginx::get().log_with(0).size();
    UpdateStatus failed = s->update_download(host);
    EXPECT_EQ(failed.errorCode, "invalid_metadata") << path;
    auto log = Nginx::get().log_with(mark + 1);
    // The log grew by one line, the fresh catalogue check, so no package request was made.
    EXPECT_EQ(log.size(), mark + 1) << path;  // only the fresh catalogue check
  }
}

TEST_F(Download, PackageNoLongerAvailableIsRefused) {
  auto s = service();
  s->update_check(host);
  // After the check saw 0.4.0, the catalogue now offers only 0.3.0, equal to the running version,
  // so the download's fresh check finds nothing newer.
  write_file(Nginx::get().root() / kStablePath, catalogue_json({package_json("0.3.0", "https://download.test/p.dmg", sha, kSize)}));
  UpdateStatus failed = s->update_download(host);
  EXPECT_EQ(failed.stage, "failed");
  EXPECT_EQ(failed.errorCode, "update_not_available");
  EXPECT_EQ(failed.latestVersion, "0.4.0");  // the record of the check stays
}

TEST_F(Download, UnusableDataFolderIsDownloadFailed) {
  host.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
  auto s = service();
  s->update_check(host);
  EXPECT_EQ(s->update_download(host).errorCode, "download_failed");
  write_file(data.path / "blocker", "x");
  host.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data.path / "blocker"; };
  s->update_check(host);
  EXPECT_EQ(s->update_download(host).errorCode, "download_failed");
}

}  // namespace
}  // namespace vyr::update
