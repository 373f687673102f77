// The installation from a real squashfs image into a scratch "Applications" folder: signature and
// property-list checks, the swap with roll-back, the restart script and the opener, and every
// refusal leaving the installed bundle byte for byte as it was, with no image folder or staging
// folder left behind.
#include <gtest/gtest.h>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/capability.h>

#include "app/update/bundle_signature.hpp"
#include "app/config/app_config.hpp"
#include "app/update/update_install.hpp"
#include "tests/app/update/bundle_fixture.hpp"
#include "tests/app/update/update_servers.hpp"

extern char** environ;

namespace vyr::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Runs `f` with the permission checks an ordinary user meets: in a child process that gives up the
// capabilities to override file modes when the tests run as root (who would otherwise remove
// read-only folders' entries all the same). What `f` answers; false when the child failed.
bool as_an_ordinary_user(const std::function<bool()>& f) {
  if (::geteuid() != 0) return f();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    ::_exit(f() ? 0 : 3);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a process runs with `script` among its arguments (the detached restart script); the
// folder is compared by name, since the script may be given another spelling of its path.
bool script_running(const fs::path& script) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), last; !ec && it != last; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    // Read with plain calls: a process that ends meanwhile makes the read fail (ESRCH), which a
    // stream reports by throwing.
    std::string cmd;
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      const fs::path arg = cmd.substr(at, end - at);
      if (arg.filename() == script.filename() && arg.parent_path().filename() == script.parent_path().filename()) return true;
      at = end + 1;
    }
  }
  return false;
}

// A stand-in for the running application: the process the restart script waits for.
struct OldProcess {
  pid_t pid = -1;
  OldProcess() {
    // The sleep itself, not a shell around it: killing it must end the process that holds the
    // test's output open.
    char sleep[] = "/bin/sleep", secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ);
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);  // reaped: "kill -0" no longer finds it
    pid = -1;
  }
  ~OldProcess() { end(); }
};

struct Install : ::testing::Test {
  ScratchDir apps{"vyr-update-apps-"};
  ScratchDir temp{"vyr-update-tmp-"};
  ScratchDir work{"vyr-update-work-"};
  SigningKey key;
  fs::path bundle = apps.path / "VYR Mail.app";
  fs::path marker = work.path / "marker";
  OldProcess old;
  UpdateConfig config;
  UpdateHost host;
  std::string before;

  void SetUp() override {
    make_bundle(bundle, "0.3.0");
    before = tree_hash(bundle);
    config.signing_keys = {key.public_key()};
    config.temp_root = temp.path.string();
    config.executable = (bundle / "Contents/MacOS/vyr-mail").string();
    config.tools.open_helper = std::string(VYR_BINARY_DIR) + "/bin/vyr-open";
    config.removable_roots = {"/media"};
    config.watched_pid = old.pid;
    host.bundle_identifier = "com.brovane.mail";
    host.current_version = "0.3.0";
    ::setenv("VYR_UPDATE_MARKER", marker.c_str(), 1);
  }

  // The signed new bundle in an image folder; `change` may alter it after signing.
  fs::path image_root(std::string_view version = "0.4.0", const std::string& name = "VYR Mail.app") {
    fs::path root = work.path / "image";
    fs::remove_all(root);
    make_bundle(root / name, version);
    return root;
  }
  ReadyPackage package_of(const fs::path& root, std::string_view latest = "0.4.0") {
    fs::path image = work.path / "package.dmg";
    EXPECT_TRUE(make_image(root, image));
    return ready_package_for(image, latest);
  }
  ReadyPackage ready_package_for(const fs::path& file, std::string_view latest = "0.4.0") {
    ReadyPackage p;
    p.status = UpdateStatus::initial("0.3.0", "ready");
    p.status.latestVersion = std::string(latest);
    std::string bytes = read_file(file);
    p.status.expected_sha256 = sha256_of(bytes);
    p.status.expected_size = bytes.size();
    p.path = file.string();
    return p;
  }
  ReadyPackage signed_package() {
    fs::path root = image_root();
    sign_bundle(root / "VYR Mail.app", key);
    return package_of(root);
  }
  // The opener writes its line after it makes the file: wait for the whole line.
  bool marker_written() const { return fs::exists(marker) && read_file(marker).ends_with("\n"); }
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(apps.path)) {
      if (e.path().filename().string().starts_with(".vyr-mail-update-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(Install, ReplacesTheBundleAndTheScriptStartsItOnceTheOldProcessIsGone) {
  ReadyPackage p = signed_package();
  auto r = install_update_package(config, p, host);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_plist_key(bundle, "CFBundleShortVersionString"), "0.4.0");
  auto staging = staging_folders();
  ASSERT_EQ(staging.size(), 1u);
  const fs::path s = staging[0];
  EXPECT_EQ(s.filename().string().size(), std::string(".vyr-mail-update-").size() + 6);
  EXPECT_EQ(tree_hash(s / "previous.app"), before);
  EXPECT_EQ(read_file(s / "restart.sh"), restart_script(config.tools));
  EXPECT_TRUE(fs::is_empty(temp.path));  // the image folder is gone

  // Nothing starts while the old process lives.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(marker));
  old.end();
  ASSERT_TRUE(wait_for([&] { return marker_written(); }));
  EXPECT_EQ(read_file(marker), "0.4.0\n");
  EXPECT_FALSE(fs::exists(s / "failed.app"));
}

TEST_F(Install, NewBundleThatCannotStartIsSetAsideAndThePreviousOneStarted) {
  fs::path root = image_root();
  fs::permissions(root / "VYR Mail.app/Contents/MacOS/vyr-mail", fs::perms(0644));  // signed as not executable
  sign_bundle(root / "VYR Mail.app", key);
  ASSERT_TRUE(install_update_package(config, package_of(root), host));
  const fs::path s = staging_folders().at(0);
  old.end();
  ASSERT_TRUE(wait_for([&] { return marker_written(); }));
  EXPECT_EQ(read_file(marker), "0.3.0\n");
  EXPECT_EQ(tree_hash(bundle), before);
  EXPECT_EQ(read_plist_key(s / "failed.app", "CFBundleShortVersionString"), "0.4.0");
  EXPECT_FALSE(fs::exists(s / "previous.app"));
}

TEST_F(Install, ScriptGivesUpWhileTheOldProcessStaysAndOpensNothing) {
  config.tools.sleep = "/bin/true";  // the 120 checks run at once
  ASSERT_TRUE(install_update_package(config, signed_package(), host));
  const fs::path s = staging_folders().at(0);
  // Its 120 checks take a moment on a loaded machine: wait until the script has ended
  // (it can show in the process table a moment after the install returns).
  wait_for([&] { return script_running(s / "restart.sh"); }, 5s);
  ASSERT_TRUE(wait_for([&] { return !script_running(s / "restart.sh"); }, 60s));
  EXPECT_TRUE(fs::exists(s / "restart.sh"));
  EXPECT_FALSE(fs::exists(marker));
  old.end();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker));  // the script had already given up
  EXPECT_EQ(read_plist_key(bundle, "CFBundleShortVersionString"), "0.4.0");  // stays installed
  EXPECT_TRUE(fs::exists(s / "previous.app"));
}

TEST_F(Install, RefusalsLeaveTheBundleAsItWas) {
  SigningKey other;
  struct Case {
    const char* what;
    std::function<ReadyPackage()> prepare;
    std::string code = "install_failed";
  } cases[] = {
      {"digest changed after the download",
       [&] {
         ReadyPackage p = signed_package();
         std::string bytes = read_file(p.path);
         bytes[100] ^= 1;
         write_file(p.path, bytes);
         return p;
       },
       "integrity_failed"},
      {"corrupt image",
       [&] {
         write_file(work.path / "junk.dmg", random_bytes(50000));
         return ready_package_for(work.path / "junk.dmg");
       }},
      {"other bundle name in the image",
       [&] {
         fs::path root = image_root("0.4.0", "Other.app");
         sign_bundle(root / "Other.app", key);
         return package_of(root);
       }},
      {"short version differs from the catalogue's",
       [&] {
         fs::path root = image_root("0.4");
         sign_bundle(root / "VYR Mail.app", key);
         return package_of(root, "0.4.0");
       }},
      {"executable name of another identifier",
       [&] {
         fs::path root = work.path / "image";
         fs::remove_all(root);
         make_bundle(root / "VYR Mail.app", "0.4.0", "com.brovane.mail", "vyr-mail-beta");
         sign_bundle(root / "VYR Mail.app", key);
         return package_of(root);
       }},
      {"identifier of another application",
       [&] {
         fs::path root = work.path / "image";
         fs::remove_all(root);
         make_bundle(root / "VYR Mail.app", "0.4.0", "com.brovane.mail.beta", "vyr-mail-beta");
         sign_bundle(root / "VYR Mail.app", key);
         return package_of(root);
       }},
      {"byte changed after signing",
       [&] {
         fs::path root = image_root();
         sign_bundle(root / "VYR Mail.app", key);
         write_file(root / "VYR Mail.app/Contents/Resources/core/core-manifest.json", "{\"v\":\"0.4.1\"}");
         return package_of(root);
       }},
      {"mode changed after signing",
       [&] {
         fs::path root = image_root();
         sign_bundle(root / "VYR Mail.app", key);
         fs::permissions(root / "VYR Mail.app/Contents/MacOS/vyr-mail", fs::perms(0777));
         return package_of(root);
       }},
      {"extra unsigned file",
       [&] {
         fs::path root = image_root();
         sign_bundle(root / "VYR Mail.app", key);
         write_file(root / "VYR Mail.app/Contents/MacOS/helper", "x");
         return package_of(root);
       }},
      {"extra file in the signature folder",
       [&] {
         fs::path root = image_root();
         sign_bundle(root / "VYR Mail.app", key);
         write_file(root / "VYR Mail.app" / kSignatureFolder / "more", "x");
         return package_of(root);
       }},
      {"another signing key",
       [&] {
         fs::path root = image_root();
         sign_bundle(root / "VYR Mail.app", other);
         return package_of(root);
       }},
      {"not signed",
       [&] { return package_of(image_root()); }},
      {"link out of the bundle",
       [&] {
         fs::path root = image_root();
         fs::create_symlink("../../../etc/passwd", root / "VYR Mail.app/Contents/Resources/escape");
         sign_bundle(root / "VYR Mail.app", key, false);
         return package_of(root);
       }},
      {"set-user-id file",
       [&] {
         fs::path root = image_root();
         fs::permissions(root / "VYR Mail.app/Contents/MacOS/vyr-mail", fs::perms(04755));
         sign_bundle(root / "VYR Mail.app", key, false);
         return package_of(root);
       }},
      {"two relative links that lead out together",
       [&] {
         fs::path root = image_root();
         fs::path deep = root / "VYR Mail.app/Contents/Resources/a/b";
         fs::create_directories(deep);
         fs::create_symlink("../..", deep / "top");         // Contents/Resources
         fs::create_symlink("top/../../../x", deep / "out");  // read as text it stays inside
         sign_bundle(root / "VYR Mail.app", key, false);
         return package_of(root);
       }},
  };
  for (const auto& c : cases) {
    ReadyPackage p = c.prepare();
    auto r = install_update_package(config, p, host);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.code) << c.what;
    EXPECT_EQ(tree_hash(bundle), before) << c.what;
    EXPECT_TRUE(staging_folders().empty()) << c.what;
    EXPECT_TRUE(fs::is_empty(temp.path)) << c.what;
  }
}

TEST_F(Install, WhereAndWhatTheRunningBundleIsDecideFirst) {
  ReadyPackage p = signed_package();
  struct Case {
    const char* what;
    std::function<void(UpdateConfig&, UpdateHost&)> change;
  } cases[] = {
      {"run from removable media", [&](UpdateConfig& c, UpdateHost&) { c.removable_roots = {apps.path.string()}; }},
      {"path through a link",
       [&](UpdateConfig& c, UpdateHost&) {
         fs::create_symlink(apps.path, work.path / "apps-link");
         c.executable = (work.path / "apps-link/VYR Mail.app/Contents/MacOS/vyr-mail").string();
       }},
      {"not an .app folder",
       [&](UpdateConfig& c, UpdateHost&) { c.executable = (work.path / "bin/Contents/MacOS/vyr-mail").string(); }},
      {"running bundle of another identifier",
       [&](UpdateConfig&, UpdateHost& h) { h.bundle_identifier = "com.brovane.mail.beta"; }},
  };
  for (const auto& c : cases) {
    UpdateConfig cfg = config;
    UpdateHost h = host;
    c.change(cfg, h);
    auto r = install_update_package(cfg, p, h);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "install_failed") << c.what;
    EXPECT_EQ(tree_hash(bundle), before) << c.what;
    EXPECT_TRUE(staging_folders().empty()) << c.what;
    EXPECT_TRUE(fs::is_empty(temp.path)) << c.what;
  }
}

TEST_F(Install, FailedCopyRenameOrScriptStartRollsBack) {
  struct Case {
    const char* what;
    std::function<void(UpdateConfig&)> change;
  } cases[] = {
      {"copy fails", [](UpdateConfig& c) { c.tools.copy = "/bin/false"; }},
      {"first rename fails",
       [](UpdateConfig& c) {
         c.file_ops.rename = [](const std::string& from, const std::string& to) {
           if (to.ends_with("/previous.app")) return false;
           return ::rename(from.c_str(), to.c_str()) == 0;
         };
       }},
      {"second rename fails",
       [](UpdateConfig& c) {
         c.file_ops.rename = [](const std::string& from, const std::string& to) {
           if (from.ends_with("/new.app")) return false;
           return ::rename(from.c_str(), to.c_str()) == 0;
         };
       }},
      {"script cannot start", [](UpdateConfig& c) { c.tools.shell = "/nonexistent/sh"; }},
  };
  for (const auto& c : cases) {
    UpdateConfig cfg = config;
    c.change(cfg);
    auto r = install_update_package(cfg, signed_package(), host);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "install_failed") << c.what;
    EXPECT_EQ(tree_hash(bundle), before) << c.what;
    EXPECT_TRUE(staging_folders().empty()) << c.what;
    EXPECT_TRUE(fs::is_empty(temp.path)) << c.what;
  }
}

TEST_F(Install, FailedRollBackKeepsTheOldBundleInTheStagingFolder) {
  config.file_ops.rename = [](const std::string& from, const std::string& to) {
    if (from.ends_with("/new.app") || from.ends_with("/previous.app")) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  };
  auto r = install_update_package(config, signed_package(), host);
  ASSERT_FALSE(r);
  auto staging = staging_folders();
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(tree_hash(staging[0] / "previous.app"), before);
}

// An image is removed whole after a refusal, read-only folders included (as an ordinary user,
// whom such folders would stop).
TEST_F(Install, AnImageWithReadOnlyFoldersIsRemovedWhole) {
  fs::path root = image_root("0.4");  // refused once extracted: the catalogue says 0.4.0
  const fs::path core = root / "VYR Mail.app/Contents/Resources/core";
  fs::permissions(core, fs::perms(0555));
  fs::permissions(core.parent_path(), fs::perms(0555));
  sign_bundle(root / "VYR Mail.app", key);
  ReadyPackage p = package_of(root, "0.4.0");
  fs::permissions(core.parent_path(), fs::perms(0755));  // the image keeps them read-only
  fs::permissions(core, fs::perms(0755));
  ASSERT_TRUE(as_an_ordinary_user([&] {
    auto r = install_update_package(config, p, host);
    return !r && r.error() == "install_failed";
  }));
  EXPECT_TRUE(fs::is_empty(temp.path)) << "the image folder is left behind";
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_EQ(tree_hash(bundle), before);
}

// A bundle that is not verified yet is not read: a fifo where its property list should be (or a
// link to one) never holds the installation up.
TEST_F(Install, NothingOfAnUnverifiedBundleIsReadBeforeItsSignature) {
  fs::path outside_fifo = work.path / "outside-fifo";
  ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path& plist)> plant;
  } cases[] = {
      {"fifo as Info.plist", [](const fs::path& plist) { ASSERT_EQ(::mkfifo(plist.c_str(), 0644), 0); }},
      {"Info.plist linked to a fifo", [&](const fs::path& plist) { fs::create_symlink(outside_fifo, plist); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path b = work.path / "unverified" / "VYR Mail.app";
    fs::remove_all(b.parent_path());
    make_bundle(b, "0.4.0");
    sign_bundle(b, key);
    const fs::path plist = b / "Contents/Info.plist";
    fs::remove(plist);
    c.plant(plist);
    auto verdict = std::async(std::launch::async, [&] { return verify_new_bundle(config, b, "0.4.0", "com.brovane.mail"); });
    if (verdict.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the check waits on the fifo";
      // Let the blocked reader go so the test can end.
      for (const fs::path& f : {plist, outside_fifo}) {
        int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    auto r = verdict.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "install_failed");
  }
}

// Links are resolved as the system resolves them, through the bundle's own links: a chain that
// stays inside is described, one whose steps lead out together is refused.
TEST(BundleManifest, LinkChainsAreFollowedInsideTheBundle) {
  ScratchDir dir;
  fs::path b = dir.path / "VYR Mail.app";
  make_bundle(b, "0.4.0");
  const fs::path res = b / "Contents/Resources";
  fs::create_directories(res / "a/b");
  fs::create_symlink("manifest-link", res / "chain");    // a link to a link
  fs::create_symlink("../..", res / "a/b/top");         // Contents/Resources
  fs::create_symlink("top/core/../core", res / "a/b/back");
  auto inside = bundle_manifest(b);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_NE(inside->find("l 0777 Contents/Resources/a/b/back top/core/../core\n"), std::string::npos) << *inside;

  for (const char* target : {"top/../../../x", "top/../../../../etc/passwd", "loop/x"}) {
    SCOPED_TRACE(target);
    fs::remove(res / "a/b/out");
    fs::remove(res / "a/b/loop");
    fs::create_symlink("loop", res / "a/b/loop");
    fs::create_symlink(target, res / "a/b/out");
    auto out = bundle_manifest(b);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("link leads out of the bundle: Contents/Resources/a/b/")) << out.error();
  }
}

TEST(CleanAfterUpdate, RemovesStagingFoldersAndPackagesOnlyAfterAnUpdate) {
  ScratchDir apps{"vyr-update-apps-"};
  ScratchDir data{"vyr-update-data-"};
  fs::path bundle = apps.path / "VYR Mail.app";
  make_bundle(bundle, "0.4.0");
  write_file(data.path / "updates" / std::string(64, 'a') / "package.dmg", "x");
  clean_after_update(bundle, data.path / "updates");
  EXPECT_TRUE(fs::exists(data.path / "updates" / std::string(64, 'a')));  // no update happened
  write_file(apps.path / ".vyr-mail-update-Ab12Cd/previous.app/Contents/Info.plist", "x");
  write_file(apps.path / ".vyr-mail-update-Zz99Yy/failed.app/Contents/MacOS/x", "x");
  // Read-only folders (as a bundle copied from its image has them) go too.
  fs::permissions(apps.path / ".vyr-mail-update-Zz99Yy/failed.app/Contents/MacOS", fs::perms(0555));
  fs::permissions(apps.path / ".vyr-mail-update-Zz99Yy/failed.app/Contents", fs::perms(0555));
  ASSERT_TRUE(as_an_ordinary_user([&] {
    clean_after_update(bundle, data.path / "updates");
    return true;
  }));
  EXPECT_EQ(names_in(apps.path), std::vector<std::string>{"VYR Mail.app"});
  EXPECT_TRUE(fs::is_empty(data.path / "updates"));
}

}  // namespace
}  // namespace vyr::update

namespace vyr::update {
namespace {

// The property list installed into the bundle names this application, so that the installation
// accepts the running bundle.
TEST(InstalledBundle, PropertyListNamesThisApplication) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path / "VYR Mail.app/Contents");
  fs::copy_file(std::string(VYR_BINARY_DIR) + "/app/Info.plist", dir.path / "VYR Mail.app/Contents/Info.plist");
  const fs::path b = dir.path / "VYR Mail.app";
  EXPECT_EQ(read_plist_key(b, "CFBundleIdentifier"), std::string(kAppIdentifier));
  EXPECT_EQ(read_plist_key(b, "CFBundleShortVersionString"), std::string(kAppVersion));
  EXPECT_EQ(read_plist_key(b, "CFBundleExecutable"), "vyr-mail");
  EXPECT_EQ(read_plist_key(b, "NoSuchKey"), std::nullopt);
}

}  // namespace
}  // namespace vyr::update
