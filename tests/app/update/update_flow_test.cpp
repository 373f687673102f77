// The whole update through the commands: a check and a download from nginx, then the installation
// of the downloaded image over a bundle in a scratch "Applications" folder, the exit request, and
// the restart into the new version once the old process is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "app/update/update_install.hpp"
#include "app/update/update_service.hpp"
#include "tests/app/update/bundle_fixture.hpp"

extern char** environ;

namespace vyr::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(UpdateFlow, CheckDownloadInstallAndRestart) {
  ASSERT_TRUE(Nginx::get().ready());
  ScratchDir apps{"vyr-update-apps-"}, temp{"vyr-update-tmp-"}, work{"vyr-update-work-"}, data{"vyr-update-data-"};
  const fs::path bundle = apps.path / "VYR Mail.app";
  make_bundle(bundle, "0.3.0");
  SigningKey key;
  make_bundle(work.path / "image/VYR Mail.app", "0.4.0");
  sign_bundle(work.path / "image/VYR Mail.app", key);
  const fs::path image = Nginx::get().root() / "packages/vyr-mail-0.4.0.dmg";
  fs::create_directories(image.parent_path());
  ASSERT_TRUE(make_image(work.path / "image", image));
  const std::string bytes = read_file(image);
  write_file(Nginx::get().root() / "api/v1/download/packages",
             catalogue_json({package_json("0.4.0", "https://download.test/packages/vyr-mail-0.4.0.dmg",
                                          sha256_of(bytes), bytes.size())}));

  pid_t old = -1;
  char sleep[] = "/bin/sleep", secs[] = "60";
  char* argv[] = {sleep, secs, nullptr};
  ASSERT_EQ(posix_spawn(&old, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  const fs::path marker = work.path / "marker";
  ::setenv("VYR_UPDATE_MARKER", marker.c_str(), 1);

  auto config = std::make_shared<UpdateConfig>(loopback_config(Nginx::get().ca_file()));
  config->signing_keys = {key.public_key()};
  config->temp_root = temp.path.string();
  config->executable = (bundle / "Contents/MacOS/vyr-mail").string();
  config->tools.open_helper = std::string(VYR_BINARY_DIR) + "/bin/vyr-open";
  config->watched_pid = old;
  UpdateService service(std::static_pointer_cast<const UpdateConfig>(config));

  std::atomic<int> exits{0};
  UpdateHost host;
  host.current_version = "0.3.0";
  host.bundle_identifier = "com.brovane.mail";
  host.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return data.path; };
  host.request_exit = [&](int code) {
    exits += code == 0;
    return true;
  };

  EXPECT_EQ(service.update_check(host).stage, "available");
  EXPECT_EQ(service.update_download(host).stage, "ready");
  auto installed = service.update_install(host);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->stage, "installed") << installed->errorCode;
  EXPECT_EQ(installed->receivedBytes, bytes.size());
  EXPECT_EQ(read_plist_key(bundle, "CFBundleShortVersionString"), "0.4.0");
  EXPECT_EQ(exits.load(), 0);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(exits.load(), 1);  // the exit is asked for after the reply
  EXPECT_FALSE(fs::exists(marker));

  ::kill(old, SIGKILL);
  int st;
  ::waitpid(old, &st, 0);
  // The started bundle appends its line after the file is made: wait for the whole line.
  for (int i = 0; i < 500 && !read_file(marker).ends_with("\n"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(marker), "0.4.0\n");

  // The new version, once started, removes what the update left behind.
  clean_after_update(bundle, data.path / "updates");
  EXPECT_EQ(std::distance(fs::directory_iterator(apps.path), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(data.path / "updates"));
}

}  // namespace
}  // namespace vyr::update
