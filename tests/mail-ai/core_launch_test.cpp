/*
 * Drives spawn_core and its helpers against a fake core laid out by FakeCoreLayout, and once
 * against the real core from the build tree. Each test prepares a layout, may damage its binary,
 * manifest or override, calls spawn_core with the layout's options and then checks either the
 * exact refusal text or what the started program reports about itself. Tests also check whether a
 * process was started at all and, through expect_gone, that none outlives the test. Connections
 * that succeed are closed with CoreConnection::shutdown. Timing bounds check that size refusals,
 * handshake timeouts and shutdowns do not wait on slow work.
 */
#include "mail-ai/corehost/core_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/mail-ai/core_fixture.hpp"

namespace vyr::corehost {
namespace {

using testing::expect_gone;
using testing::FakeCoreLayout;
using testing::millis_since;
using testing::slurp;
using testing::write_file;

// Runs once with the development layout and once with the bundle layout. In both, the started
// program must see exactly the arguments, environment, stderr and descriptors checked below.
TEST(CoreLaunch, DevelopmentAndBundleLayoutsStartTheCoreWithOnlyItsEnvironment) {
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "bundle" : "development");
    FakeCoreLayout l(bundle);
    // The bundle pass leaves the override unset, because a bundle layout with an override is
    // refused (see PackagedLayoutsRefuseTheDevelopmentOverride).
    if (!bundle) l.location.override_value = "/bin/sh";  // never used as a path in a development run
    // The origin given to probe_host_context must come back as the connection's pinned_origin
    // below.
    auto conn = spawn_core(probe_host_context("https://api.example.com", "byok"), l.options());
    ASSERT_TRUE(conn) << conn.error();
    pid_t pid = (*conn)->pid();
    // started_pid is reported by the fake core itself, so this equality proves that the
    // connection's pid is the process that actually ran.
    EXPECT_EQ(l.started_pid(), pid);
    // The fake core describes how it was started in report.json, inside the home directory it was
    // given.
    auto report = json::read(slurp(l.home.path() / "report.json"));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["argv"], json::Value({l.core.string(), "--stdio"}));
    // Only these two variables reach the core. HOME is the layout's home directory, and nothing
    // from the test's own environment is inherited.
    EXPECT_EQ((*report)["env"], json::Value({"HOME=" + l.home.path().string(), "VYR_KEYRING=filevault-only"}));
    EXPECT_EQ((*report)["stderr"], "/dev/null");
    EXPECT_EQ((*report)["fds"], json::Value({0, 1, 2}));  // nothing of the host leaks into the core
    EXPECT_EQ((*conn)->host_context()->pinned_origin, "https://api.example.com");

    // Timing starts before child() is taken, so the 900 ms bound covers the whole shutdown of a
    // core that answers politely.
    auto t0 = std::chrono::steady_clock::now();
    // The child handle is kept past shutdown, so its exit status can still be read after the
    // connection has been moved away.
    auto child = (*conn)->child();
    CoreConnection::shutdown(std::move(*conn));
    EXPECT_LT(millis_since(t0), 900.0);
    // The status is read under the child's lock and must already hold a wait status once shutdown
    // has returned.
    auto status = child->lock().guard->status;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "a polite core is not killed";
    expect_gone(pid);
  }
}

// Uses the real core from the build tree with no resource root. The core is therefore located next
// to the given executable and verified against the pins compiled into the build.
TEST(CoreLaunch, RealCoreVerifiedAgainstBuildPinsCompletesTheHandshake) {
  SpawnOptions options;
  options.location = CoreLocationInputs{};
  options.location->executable = std::filesystem::path(VYR_BINARY_DIR) / "bin" / "vyr-mail";
  const CorePin& pin = compiled_core_pin();
  // A default CorePin matches no file (see core_pairing_test). A zero size here would make the
  // spawn fail for a reason unrelated to the handshake.
  ASSERT_GT(pin.binary_bytes, 0u) << "the build pins are linked in";
  auto conn = spawn_core(probe_host_context("", "byok"), options);
  ASSERT_TRUE(conn) << conn.error();
  pid_t pid = (*conn)->pid();
  // The core answers a second request on the same connection: it is live and speaking frames.
  auto close = (*conn)->request("session/close", json::Value::object(), null_domain_dispatcher());
  if (!close) {
    EXPECT_FALSE(close.error().starts_with("read: ")) << close.error();
    EXPECT_TRUE(json::read(close.error()).has_value()) << "an error reply of the core: " << close.error();
  }
  CoreConnection::shutdown(std::move(*conn));
  expect_gone(pid);
}

// Each case damages one part of a fresh fake layout. spawn_core must refuse with the given text
// and no process may be started, which shows that every check runs before the spawn.
TEST(CoreLaunch, RefusalsNameTheirCauseAndStartNothing) {
  const std::string unreadable = "core manifest unreadable: ";
  struct Case {
    const char* name;
    std::function<void(FakeCoreLayout&)> change;
    std::string expected;  // exact, or a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"extra member", [](FakeCoreLayout& l) { write_file(l.core_dir / "core-manifest.json", l.pin->manifest("\"7\"", R"(,"x":"y")")); },
       unreadable},
      {"duplicate key",
       [](FakeCoreLayout& l) {
         std::string m = l.pin->manifest();
         // Prepending a second core_commit member makes that key appear twice while the rest stays
         // valid JSON.
         write_file(l.core_dir / "core-manifest.json", R"({"core_commit":"a1b2c3d",)" + m.substr(1));
       },
       unreadable},
      {"trailing bytes", [](FakeCoreLayout& l) { write_file(l.core_dir / "core-manifest.json", l.pin->manifest() + " x"); },
       unreadable},
      {"version as a number", [](FakeCoreLayout& l) { write_file(l.core_dir / "core-manifest.json", l.pin->manifest("7")); },
       unreadable},
      {"wrong version", [](FakeCoreLayout& l) { write_file(l.core_dir / "core-manifest.json", l.pin->manifest("\"7 \"")); },
       "core manifest does not match the embedded trusted pin"},
      {"pin mismatch",
       [](FakeCoreLayout& l) {
         std::string bytes = slurp(l.core);
         // Flipping the low bit of the middle byte keeps the size equal, so the refusal comes from
         // the digest check rather than the size check.
         bytes[bytes.size() / 2] ^= 1;
         write_file(l.core, bytes);
       },
       "core binary digest does not match the pinned pairing"},
      {"one byte longer", [](FakeCoreLayout& l) { write_file(l.core, slurp(l.core) + "x"); }, "core binary size "},
      {"manifest missing", [](FakeCoreLayout& l) { std::filesystem::remove(l.core_dir / "core-manifest.json"); },
       "core-manifest.json is missing next to the core binary"},
      {"manifest is a folder",
       [](FakeCoreLayout& l) {
         std::filesystem::remove(l.core_dir / "core-manifest.json");
         // A directory at the manifest path counts as missing, with the same text as an absent
         // file.
         std::filesystem::create_directory(l.core_dir / "core-manifest.json");
       },
       "core-manifest.json is missing next to the core binary"},
      {"core missing", [](FakeCoreLayout& l) { std::filesystem::remove(l.core); },
       "Mail private core is missing from the fixed package"},
      {"core is a folder",
       [](FakeCoreLayout& l) {
         std::filesystem::remove(l.core);
         // Likewise, a directory at the core path is reported as a missing core.
         std::filesystem::create_directory(l.core);
       },
       "Mail private core is missing from the fixed package"},
      {"not executable", [](FakeCoreLayout& l) { ::chmod(l.core.c_str(), 0644); }, "spawn core: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoreLayout l;
    c.change(l);
    auto conn = spawn_core(CoreHostContext{}, l.options());
    ASSERT_FALSE(conn);
    // The size refusal continues with the actual and pinned sizes after "size ", so it is matched
    // as a prefix just like the ": " cases.
    if (c.expected.ends_with(": ") || c.expected.ends_with("size ")) {
      EXPECT_TRUE(conn.error().starts_with(c.expected)) << conn.error();
    } else {
      EXPECT_EQ(conn.error(), c.expected);
    }
    // This is checked in every case, including the permission case, where verification passes and
    // only the start itself fails.
    EXPECT_FALSE(l.started_pid()) << "a core was started";
  }
}

// A bundle layout and an installed resource root both refuse any override, even an empty one. The
// installed layout starts normally once the override is absent.
TEST(CoreLaunch, PackagedLayoutsRefuseTheDevelopmentOverride) {
  FakeCoreLayout bundle(true);
  bundle.location.override_value = "/somewhere/else";
  auto r = spawn_core(CoreHostContext{}, bundle.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "packaged Mail refuses a development core override");

  // The installed application: its resource directory is the bundle's Contents/Resources.
  FakeCoreLayout packaged(true);
  // With resource_root set and no executable, the core is looked up under that Resources
  // directory.
  packaged.location.resource_root = packaged.root.path() / "VYR Mail.app" / "Contents" / "Resources";
  packaged.location.executable.reset();
  packaged.location.override_value = "";  // present though empty
  r = spawn_core(CoreHostContext{}, packaged.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "packaged Mail refuses a development core override");
  // Only an absent override is accepted by the installed layout, so the override is reset rather
  // than set to another value.
  packaged.location.override_value.reset();
  auto ok = spawn_core(CoreHostContext{}, packaged.options());
  ASSERT_TRUE(ok) << ok.error();
  CoreConnection::shutdown(std::move(*ok));
}

TEST(CoreLaunch, SizeIsRefusedBeforeAnyByteIsRead) {
  FakeCoreLayout l;
  // A sparse file of 1 TiB + the pinned size: reading or hashing it would take hours.
  const std::uint64_t huge = (std::uint64_t{1} << 40) + l.pin->pin.binary_bytes;
  ASSERT_EQ(::truncate(l.core.c_str(), static_cast<off_t>(huge)), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = spawn_core(CoreHostContext{}, l.options());
  // The 200 ms bound shows that the size is compared before any byte is read or hashed.
  EXPECT_LT(millis_since(t0), 200.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "core binary size " + std::to_string(huge) + " does not match pinned " +
                           std::to_string(l.pin->pin.binary_bytes));
  // The standalone verify_core_binary gives the same text, so spawn_core's refusal comes from that
  // check.
  EXPECT_EQ(verify_core_binary(l.core, l.pin->pin).error(), r.error());
}

// The fake core answers initialize with the contents of result.json. The host accepts the reply
// only when product_core equals the pinned binding exactly, execution_available is the boolean
// true, and the string entries of methods are these eight names in this order.
TEST(CoreLaunch, HandshakeReplyMustEchoThePinnedBinding) {
  FakeCoreLayout probe;
  const std::string binding = json::write(product_binding(probe.pin->pin));
  const std::string methods =
      R"(["initialize","shutdown","session/open","session/close","session/cancel","text/complete","structured/complete","tool/session"])";
  const std::string mismatch = "initialize response does not match the pinned pairing";
  struct Case {
    const char* name;
    std::string result;
    std::string expected;  // "" passes
  };
  std::string extra_binding = binding;
  // Inserting just after the opening brace adds a member inside the binding. The tolerance for
  // extra top-level members does not extend to the binding.
  extra_binding.insert(1, R"("extra":1,)");
  const std::vector<Case> cases = {
      {"exact", R"({"product_core":)" + binding + R"(,"execution_available":true,"methods":)" + methods + "}", ""},
      {"other members ignored, numbers among methods skipped",
       R"({"x":1,"product_core":)" + binding +
           R"(,"execution_available":true,"methods":[1,"initialize","shutdown","session/open","session/close","session/cancel","text/complete","structured/complete",null,"tool/session"]})",
       ""},
      {"methods reordered",
       R"({"product_core":)" + binding +
           R"(,"execution_available":true,"methods":["shutdown","initialize","session/open","session/close","session/cancel","text/complete","structured/complete","tool/session"]})",
       mismatch},
      {"ninth method",
       R"({"product_core":)" + binding + R"(,"execution_available":true,"methods":)" +
           methods.substr(0, methods.size() - 1) + R"(,"x"]})",
       mismatch},
      {"seven methods", R"({"product_core":)" + binding + R"(,"execution_available":true,"methods":["initialize"]})", mismatch},
      {"availability as text", R"({"product_core":)" + binding + R"(,"execution_available":"true","methods":)" + methods + "}",
       mismatch},
      {"binding with an extra member",
       R"({"product_core":)" + extra_binding + R"(,"execution_available":true,"methods":)" + methods + "}", mismatch},
      {"not an object", "[]", mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoreLayout l;
    write_file(l.home.path() / "result.json", c.result);
    auto conn = spawn_core(CoreHostContext{}, l.options());
    auto pid = l.started_pid();
    // A core is started in every case, refused handshakes included, so these refusals happen after
    // the spawn.
    ASSERT_TRUE(pid);
    if (c.expected.empty()) {
      ASSERT_TRUE(conn) << conn.error();
      CoreConnection::shutdown(std::move(*conn));
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), c.expected);
    }
    // Even a refused handshake must leave no process behind.
    expect_gone(*pid);
  }
}

// In the "stall" scenario the fake core never answers initialize. With a 300 ms deadline the spawn
// must fail at about that time, and the 290 ms floor allows for timer slack.
TEST(CoreLaunch, HungHandshakeIsBoundedAndTheCoreKilled) {
  FakeCoreLayout l;
  l.scenario("stall");
  auto t0 = std::chrono::steady_clock::now();
  auto conn = spawn_core(CoreHostContext{}, l.options(std::chrono::milliseconds(300)));
  double took = millis_since(t0);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "initialize timed out");
  EXPECT_GE(took, 290.0);
  EXPECT_LT(took, 900.0) << "killed at the deadline, not after the 1 s reap";
  expect_gone(*l.started_pid());
}

// start_core_process runs the descriptor that was opened before the swap. Replacing the path
// afterwards therefore leaves the verified bytes as the ones that start.
TEST(CoreLaunch, TheOpenedExecutableRunsEvenWhenItsPathIsReplaced) {
  FakeCoreLayout l;
  // O_CLOEXEC keeps this descriptor out of any child that does not receive it explicitly. The
  // descriptor is closed right after the start.
  int fd = ::open(l.core.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Another program takes the core's place between the check and the start.
  std::filesystem::copy_file("/bin/true", l.core_dir / "swap");
  // rename replaces only the directory entry; the already open descriptor still refers to the
  // original file.
  std::filesystem::rename(l.core_dir / "swap", l.core);
  auto conn = start_core_process(fd, l.core.string(), l.home.path(), std::make_shared<CoreHostContext>());
  ::close(fd);
  ASSERT_TRUE(conn) << conn.error();
  // /bin/true would answer nothing; the fake core answers and has written its pid by then.
  auto echo = (*conn)->request("ping", std::nullopt, null_domain_dispatcher());
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ((*echo)["echo"], "ping");
  EXPECT_EQ(l.started_pid(), (*conn)->pid()) << "the verified bytes ran, not the replacement";
  CoreConnection::shutdown(std::move(*conn));
}

// core_home_directory takes TMPDIR when it is set and falls back to /tmp when it is unset. The
// test restores TMPDIR only if it was set before.
TEST(CoreLaunch, CoreHomeFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(core_home_directory(), "/var/tmp/x");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(core_home_directory(), "/tmp");
  if (keep) ::setenv("TMPDIR", keep->c_str(), 1);
}

}  // namespace
}  // namespace vyr::corehost
