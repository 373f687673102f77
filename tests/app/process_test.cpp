// vyr-mail's command-line modes, run as real processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string s;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) s.append(buf.data(), static_cast<std::size_t>(n));
  return s;
}

Result run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // No display: a mode that wrongly starts the window fails instead of hanging.
    std::vector<std::string> envs{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Result r;
  r.out = read_all(out[0]);
  r.err = read_all(err[0]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

const std::string kBuildInfo =
    R"({"format": "vyr-mail-build-info/v1", "app_key": "vyr-mail", "version": "0.3.0", "channel": "stable", )"
    R"("build_id": "mail-stable-0.3.0-20261129", "platform": "linux-x86_64", "mail_center_origin": )"
    R"("https://mail.brovane.com", "app_name": "VYR Mail", "bundle_id": "com.brovane.mail", "url_scheme": )"
    R"("vyrmail", "binary_name": "vyr-mail", "auth_client": "vyr-mail", "environment": "production", )"
    R"("api_origin": "https://api.brovane.com"})"
    "\n";

// A copy of the test-pinned vyr-mail in its own folder, with a core folder beside it.
class Package {
 public:
  Package() {
    char t[] = "/tmp/vyr-package-XXXXXX";
    root_ = mkdtemp(t);
    fs::create_directories(root_ / "bin" / "core");
    fs::copy_file(VYR_PINTEST_BIN, exe());
  }
  ~Package() { fs::remove_all(root_); }
  std::string exe() const { return (root_ / "bin" / "vyr-mail").string(); }
  fs::path core() const { return root_ / "bin" / "core" / "vyr-core-mail"; }
  fs::path manifest() const { return root_ / "bin" / "core" / "core-manifest.json"; }
  void install_core() const { fs::copy_file(VYR_TEST_CORE, core()); }
  void write_manifest(const std::string& pack_version = "7") const {
    std::ofstream(manifest()) << R"({"core_commit":")" VYR_TEST_CORE_COMMIT R"(","binary":{"name":"vyr-core-mail",)"
                              << R"("bytes":)" << VYR_TEST_CORE_BYTES << R"(,"sha256":")" VYR_TEST_CORE_SHA256 R"("},)"
                              << R"("binding":{"profile":"mail","contract":"product-stdio/v2","pack":{"profile":"mail",)"
                              << R"("pack_id":"vyr.mail.bootstrap","version":")" << pack_version
                              << R"(","content_sha256":")" VYR_TEST_PACK_SHA256 R"(","core_contract":"product-stdio/v2",)"
                              << R"("tool_contract":"product-host-tools/v2"}}})";
  }

 private:
  fs::path root_;
};

}  // namespace

TEST(CommandLine, BuildInfoIsPrintedByteForByte) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--build-info"}, {"--build-info", "--verify-package", "x"}}) {
    auto r = run(VYR_MAIL_BIN, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBuildInfo);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, NearMissesOfAModeAreNotModes) {
  // Not modes: the application starts, and with no display it fails instead of printing the record.
  for (const char* arg : {"--BUILD-INFO", "--build-info=1", "-build-info", "--verify-package "}) {
    auto r = run(VYR_MAIL_BIN, {arg});
    EXPECT_NE(r.out, kBuildInfo) << arg;
    EXPECT_EQ(r.out.find("verified"), std::string::npos) << arg;
  }
}

TEST(CommandLine, VerifyPackageAcceptsThePairedCore) {
  Package p;
  p.install_core();
  p.write_manifest();
  auto r = run(p.exe(), {"--verify-package"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"verified\":true}\n");
}

TEST(CommandLine, VerifyPackageFailures) {
  struct Case {
    const char* name;
    bool core;
    bool core_longer;
    bool manifest;
    std::string pack_version;
    std::vector<std::string> env;
    std::string want_err;
  };
  const std::string size_msg =
      "core binary size " + std::to_string(VYR_TEST_CORE_BYTES + 1) + " does not match pinned " +
      std::to_string(VYR_TEST_CORE_BYTES) + "\n";
  const Case cases[] = {
      {"no core", false, false, true, "7", {}, "Mail private core is missing from the fixed package\n"},
      // The size check comes before the manifest is looked at.
      {"wrong size", true, true, false, "7", {}, size_msg},
      {"missing manifest", true, false, false, "7", {}, "core-manifest.json is missing next to the core binary\n"},
      {"manifest mismatch", true, false, true, "8", {}, "core manifest does not match the embedded trusted pin\n"},
      {"override refused", true, false, true, "7", {"VYR_CORE_MAIL_BIN="},
       "packaged Mail refuses a development core override\n"},
  };
  for (const auto& c : cases) {
    Package p;
    if (c.core) p.install_core();
    if (c.core_longer) std::ofstream(p.core(), std::ios::app) << "x";
    if (c.manifest) p.write_manifest(c.pack_version);
    auto r = run(p.exe(), {"--verify-package"}, c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.want_err) << c.name;
  }
}

TEST(CommandLine, ModesLoadNoWindowLibraries) {
  // The command-line modes must stay fast (the record in a few milliseconds): the executable itself
  // links no GTK or WebKit library; the application module is loaded only to start the window.
  auto r = run("/usr/bin/ldd", {VYR_MAIL_BIN});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("libwebkit2gtk"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libgtk-3"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libsqlite3"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(fs::path(VYR_MAIL_BIN).parent_path() / "libvyr-mail-app.so"));
}

#ifdef VYR_HAS_CORE
TEST(CommandLine, VerifyPackageAcceptsTheCoreBuiltBeside) {
  // The build pins the core it built; the development layout finds it in "core" beside vyr-mail.
  auto r = run(VYR_MAIL_BIN, {"--verify-package"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"verified\":true}\n");
}
#endif
