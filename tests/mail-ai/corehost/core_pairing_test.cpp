/*
 * Unit tests for the pairing checks: locating the core binary from layout inputs, verifying its
 * size and SHA-256 against a CorePin, finding the manifest beside it, and parsing that manifest
 * strictly against the pin. Each test writes a small shell script as the core into a TempDir.
 * test_pin and manifest_text describe exactly that script, so every failure case is one controlled
 * change away from an accepted input.
 */
#include "mail-ai/corehost/core_pairing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace vyr::corehost;

namespace {

// Creates a unique directory under /tmp and removes it, with all its contents, on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vyr-pairing-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so the resulting path is copied into path_
    // before tmpl goes out of scope.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates any missing parent directories first, then writes the bytes in binary mode so no newline
// translation happens.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// This text is 17 bytes long. The size and digest in test_pin and manifest_text are derived from
// exactly this text.
const std::string kCoreBytes = "#!/bin/sh\nexit 0\n";
// SHA-256 of kCoreBytes, computed independently (sha256sum).
const std::string kCoreSha = "306c6ca7407560340797866e077e053627ad409277d1b9da58106fce4cf717cb";

// pack_content_sha256 must equal the content_sha256 written by manifest_text for the exact
// manifest to be accepted.
CorePin test_pin() {
  CorePin p;
  p.core_commit = "a1b2c3d";
  p.binary_bytes = kCoreBytes.size();
  p.binary_sha256 = kCoreSha;
  p.pack_content_sha256 = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
  return p;
}

// version is inserted raw, so callers pass JSON text: "\"7\"" gives the string 7 and "7" gives a
// number. extra_pack is appended inside the pack object just before its closing brace.
std::string manifest_text(const std::string& version = "\"7\"", const std::string& extra_pack = "") {
  return R"({"core_commit":"a1b2c3d","binary":{"name":"vyr-core-mail","bytes":17,"sha256":")" + kCoreSha +
         R"("},"binding":{"profile":"mail","contract":"product-stdio/v2","pack":{"profile":"mail",)"
         R"("pack_id":"vyr.mail.bootstrap","version":)" + version +
         R"(,"content_sha256":"sha256:1111111111111111111111111111111111111111111111111111111111111111",)"
         R"("core_contract":"product-stdio/v2","tool_contract":"product-host-tools/v2")" + extra_pack + "}}}";
}

}  // namespace

TEST(CorePairing, Sha256MatchesIndependentDigest) {
  EXPECT_EQ(sha256_hex(kCoreBytes), kCoreSha);
  EXPECT_EQ(kCoreBytes.size(), 17u);
}

// The four input fields are the resource root, the host executable, a text used as the error when
// no executable is known, and the override. A resource root wins and refuses any override. An
// executable in a bundle's Contents/MacOS maps to Contents/Resources/core and refuses an override,
// except that blank or invalid UTF-8 overrides count as absent. Any other directory is a
// development layout, where the override is ignored.
TEST(CorePairing, LocateCoreFollowsTheLayoutRules) {
  TempDir t;
  const fs::path res = t.path() / "res";
  write_file(res / "core" / "vyr-core-mail", kCoreBytes);
  const fs::path dev = t.path() / "dev";
  write_file(dev / "core" / "vyr-core-mail", kCoreBytes);
  write_file(t.path() / "elsewhere", kCoreBytes);
  const fs::path bundle = t.path() / "App.app" / "Contents";
  write_file(bundle / "Resources" / "core" / "vyr-core-mail", kCoreBytes);

  struct Case {
    const char* name;
    CoreLocationInputs in;
    std::string want_path;   // empty: a failure is expected
    std::string want_error;
  };
  const std::string refuse = "packaged Mail refuses a development core override";
  Case cases[] = {
      {"root set, no override", {res, std::nullopt, "", std::nullopt}, (res / "core/vyr-core-mail").string(), ""},
      {"root set, empty override refused", {res, std::nullopt, "", std::string("")}, "", refuse},
      {"root set, any override refused", {res, std::nullopt, "", std::string("/bin/true")}, "", refuse},
      {"dev layout ignores override", {std::nullopt, dev / "vyr-mail", "", (t.path() / "elsewhere").string()},
       (dev / "core/vyr-core-mail").string(), ""},
      {"bundle with override refused", {std::nullopt, bundle / "MacOS" / "vyr-mail", "", std::string("/x")}, "", refuse},
      {"bundle with blank override", {std::nullopt, bundle / "MacOS" / "vyr-mail", "", std::string("  \t")},
       (bundle / "Resources/core/vyr-core-mail").string(), ""},
      {"bundle with non-UTF-8 override", {std::nullopt, bundle / "MacOS" / "vyr-mail", "", std::string("\xff\xfe")},
       (bundle / "Resources/core/vyr-core-mail").string(), ""},
      {"bundle with overlong UTF-8 override", {std::nullopt, bundle / "MacOS" / "vyr-mail", "", std::string("/\xc0\xaf")},
       (bundle / "Resources/core/vyr-core-mail").string(), ""},
      {"executable unknown", {std::nullopt, std::nullopt, "No such file or directory", std::nullopt}, "",
       "No such file or directory"},
      {"executable without directory", {std::nullopt, fs::path("vyr-mail"), "", std::nullopt}, "",
       "host executable has no directory"},
      {"core missing", {t.path() / "empty", std::nullopt, "", std::nullopt}, "",
       "Mail private core is missing from the fixed package"},
  };
  // Cases with an empty want_path expect a failure whose text equals want_error exactly.
  for (const auto& c : cases) {
    auto r = locate_core_binary(c.in);
    if (c.want_path.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->string(), c.want_path) << c.name;
    }
  }
}

// A symlink to a file is accepted and returned as given.
TEST(CorePairing, LocateAcceptsSymlinkToFileAndRefusesDirectory) {
  TempDir t;
  write_file(t.path() / "real-core", kCoreBytes);
  fs::create_directories(t.path() / "a" / "core");
  fs::create_symlink(t.path() / "real-core", t.path() / "a" / "core" / "vyr-core-mail");
  auto ok = locate_core_binary({t.path() / "a", std::nullopt, "", std::nullopt});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, t.path() / "a" / "core" / "vyr-core-mail");  // not canonicalised

  // A directory at the core path is refused with the same text as a missing core.
  fs::create_directories(t.path() / "b" / "core" / "vyr-core-mail");
  auto dir = locate_core_binary({t.path() / "b", std::nullopt, "", std::nullopt});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "Mail private core is missing from the fixed package");
}

TEST(CorePairing, VerifyBinaryChecksSizeBeforeDigest) {
  TempDir t;
  const CorePin pin = test_pin();
  write_file(t.path() / "ok", kCoreBytes);
  EXPECT_TRUE(verify_core_binary(t.path() / "ok", pin).has_value());

  write_file(t.path() / "longer", kCoreBytes + "x");
  auto longer = verify_core_binary(t.path() / "longer", pin);
  ASSERT_FALSE(longer.has_value());
  // The text carries both numbers: 18 read from the file, against 17 in the pin.
  EXPECT_EQ(longer.error(), "core binary size 18 does not match pinned 17");

  std::string same_size = kCoreBytes;
  // Index 12 falls inside "exit". Replacing one byte keeps the size at 17, so only the digest can
  // differ.
  same_size[12] = '1';
  write_file(t.path() / "tampered", same_size);
  auto tampered = verify_core_binary(t.path() / "tampered", pin);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error(), "core binary digest does not match the pinned pairing");

  // An unreadable path fails with the "read core binary: " prefix followed by the system's reason.
  auto missing = verify_core_binary(t.path() / "absent", pin);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("read core binary: ")) << missing.error();

  // The default pin (nothing compiled in) matches no file.
  EXPECT_FALSE(verify_core_binary(t.path() / "ok", CorePin{}).has_value());
}

// The manifest path is the binary's directory joined with core-manifest.json, and it must name a
// regular file.
TEST(CorePairing, ManifestPathNeedsARegularFileBeside) {
  TempDir t;
  write_file(t.path() / "core" / "vyr-core-mail", kCoreBytes);
  auto missing = core_manifest_path(t.path() / "core" / "vyr-core-mail");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "core-manifest.json is missing next to the core binary");
  write_file(t.path() / "core" / "core-manifest.json", "{}");
  auto found = core_manifest_path(t.path() / "core" / "vyr-core-mail");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, t.path() / "core" / "core-manifest.json");
  // A bare file name has no parent directory, which is reported as its own error.
  auto no_parent = core_manifest_path("vyr-core-mail");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), "binary has no parent");
}

// "unreadable" covers anything that fails strict parsing: a wrong type, an unknown, duplicate or
// missing member, a negative size, trailing text, or non-JSON. A well-formed manifest with a
// different value gets the mismatch text instead.
TEST(CorePairing, ManifestIsReadStrictlyAndComparedExactly) {
  const CorePin pin = test_pin();
  const std::string unreadable = "core manifest unreadable: ";
  const std::string mismatch = "core manifest does not match the embedded trusted pin";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = accepted; otherwise the exact text or the unreadable prefix
  };
  std::string good = manifest_text();
  std::string dup = good;
  // Inserting after "{" repeats core_commit at the front with the same value, so only the
  // duplicate itself can make the manifest fail.
  dup.insert(1, R"("core_commit":"a1b2c3d",)");
  std::string missing = good;
  // Removes the tool_contract member together with its leading comma, keeping the JSON well
  // formed.
  missing.replace(missing.find(R"(,"tool_contract":"product-host-tools/v2")"),
                  std::string(R"(,"tool_contract":"product-host-tools/v2")").size(), "");
  std::string bytes_negative = good;
  // "\"bytes\":17" is 10 characters long, so the replacement swaps exactly the size member.
  bytes_negative.replace(bytes_negative.find("\"bytes\":17"), 10, "\"bytes\":-17");
  std::string bytes_wrong = good;
  bytes_wrong.replace(bytes_wrong.find("\"bytes\":17"), 10, "\"bytes\":18");
  std::string commit_wrong = good;
  // Only the last character of the commit changes, keeping its length and format.
  commit_wrong.replace(commit_wrong.find("a1b2c3d"), 7, "a1b2c3e");
  Case cases[] = {
      {"exact", good, ""},
      {"trailing white space", good + " \n\t", ""},
      {"version as number", manifest_text("7"), unreadable},
      {"version with blank", manifest_text("\"7 \""), mismatch},
      {"extra member in pack", manifest_text("\"7\"", R"(,"extra":"x")"), unreadable},
      {"extra member at top", good.substr(0, good.size() - 1) + R"(,"x":1})", unreadable},
      {"duplicate member", dup, unreadable},
      {"missing member", missing, unreadable},
      {"negative size", bytes_negative, unreadable},
      {"other size", bytes_wrong, mismatch},
      {"other commit", commit_wrong, mismatch},
      {"trailing text", good + "x", unreadable},
      {"not JSON", "core", unreadable},
      {"array", "[]", unreadable},
      {"empty", "", unreadable},
  };
  // Accepted cases must yield a value. Unreadable cases are matched by prefix, since the parser's
  // reason follows it. The mismatch text must match exactly.
  for (const auto& c : cases) {
    auto r = verify_core_manifest(c.text, pin);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else if (c.want == unreadable) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(unreadable)) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
}
