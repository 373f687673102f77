/*
 * Checks FileVault end to end against the fixture's oracle. Secrets live in credentials.enc as a
 * JSON object of entries keyed by service, a 0x1f byte and the account. Each value is AES-256-GCM
 * sealed under a key derived from the machine-id file. A null entry is a tombstone that answers
 * nothing without asking the legacy store. Tests plant raw values and files to pin the accepted
 * value formats, the exact error messages, the migration rules, file modes and the refusal of
 * links.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/keyring/credential_store.hpp"
#include "tests/libs/keyring/vault_fixture.hpp"

namespace vyr::keyring {
namespace {

namespace fs = std::filesystem;
using namespace vyr::keyring::testing;

constexpr const char* kSvc = "com.brovane.mail";

// Owns a temporary directory and a FileVault rooted two levels below it, so the vault must create
// its own directories.
struct Vault {
  TempDir dir;
  // dir is declared first, so it is already built when this path is computed from it.
  fs::path root = dir.path() / "vyr" / "credentials";
  // Points at the FakeLegacy owned by vault; it stays valid only while vault lives.
  FakeLegacy* legacy = nullptr;
  std::unique_ptr<FileVault> vault;
  Vault() {
    auto l = std::make_unique<FakeLegacy>();
    legacy = l.get();
    vault = std::make_unique<FileVault>(root.string(), std::move(l));
  }
  nlohmann::json file() const { return nlohmann::json::parse(read_text(root / "credentials.enc")); }
  std::string raw() const { return read_text(root / "credentials.enc"); }
  // Writes one entry directly, bypassing the vault, to plant values the vault would never produce.
  // dump rewrites the file in compact form.
  void put_raw(const std::string& key, const nlohmann::json& value) {
    auto doc = file();
    doc["entries"][key] = value;
    write_text(root / "credentials.enc", doc.dump());
  }
};

// The entry key, which v2 values also use as their additional data.
std::string ek(const std::string& account) { return std::string(kSvc) + '\x1f' + account; }

TEST(CredentialVault, FirstSetCreatesPrivateFilesAndOneV2Value) {
  TempDir home;
  // Changes HOME for the rest of the process, so open_credential_store resolves its root inside
  // this directory.
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  auto store = open_credential_store();
  ASSERT_TRUE(store.has_value()) << store.error().message;
  ASSERT_TRUE((*store)->set(kSvc, "acct-1", "hunter2").has_value());

  const fs::path root = home.path() / ".local/share/vyr/credentials";
  // Each directory the vault created must be private, not only the last one.
  for (auto p : {home.path() / ".local", home.path() / ".local/share", home.path() / ".local/share/vyr", root})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  for (auto name : {"credentials.lock", "credentials.enc", "machine-id"}) EXPECT_EQ(mode_of(root / name), 0600u) << name;
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(root)) files += e.is_regular_file();
  // Only the lock, the vault file and machine-id may remain, so no temporary file is left over.
  EXPECT_EQ(files, 3u) << "no temporary file left behind";

  std::string id = read_text(root / "machine-id");
  EXPECT_EQ(id.size(), 32u);
  // 32 lower-case hex digits with no newline, which is 16 bytes of identifier.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Compact JSON, the separator written as \u001f, one v2 value that the oracle opens.
  std::string raw = read_text(root / "credentials.enc");
  EXPECT_TRUE(raw.starts_with("{\"entries\":{\"com.brovane.mail\\u001facct-1\":\"enc:v2:")) << raw;
  EXPECT_EQ(raw.find(' '), std::string::npos);
  auto doc = nlohmann::json::parse(raw);
  ASSERT_EQ(doc["entries"].size(), 1u);
  std::string stored = doc["entries"][ek("acct-1")];
  // 7 for the enc:v2: prefix, 24 for the 12-byte nonce, 14 for the 7 bytes of hunter2 and 32 for
  // the 16-byte tag: 77 characters.
  EXPECT_EQ(stored.size(), 7u + 24 + 2 * 7 + 32);
  // substr(7) drops the prefix; the additional data is the entry key.
  EXPECT_EQ(oracle_open(oracle_key(root), ek("acct-1"), stored.substr(7)), "hunter2");
  EXPECT_EQ(raw.find("hunter2"), std::string::npos);
}

TEST(CredentialVault, RoundTripOverwriteAndDelete) {
  Vault v;
  const std::pair<std::string, std::string> items[] = {
      {"plain", "p@ss word"}, {"empty", ""}, {"中文键", "密码🔑"}, {"long", std::string(100000, 'x')}};
  for (auto& [k, val] : items) ASSERT_TRUE(v.vault->set(kSvc, k, val).has_value());
  for (auto& [k, val] : items) {
    auto got = v.vault->get(kSvc, k);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, val);
  }
  ASSERT_TRUE(v.vault->set(kSvc, "plain", "second").has_value());
  EXPECT_EQ(*v.vault->get(kSvc, "plain"), "second");
  // The same account under another service is another secret.
  EXPECT_EQ(*v.vault->get("other.service", "plain"), std::nullopt);

  // Removal leaves a null entry for the key rather than erasing it, as the exact file text in the
  // corrupt-file test shows.
  ASSERT_TRUE(v.vault->remove(kSvc, "plain").has_value());
  EXPECT_EQ(*v.vault->get(kSvc, "plain"), std::nullopt);
  EXPECT_TRUE(v.file()["entries"][ek("plain")].is_null());
  ASSERT_TRUE(v.vault->remove(kSvc, "never-stored").has_value());
  EXPECT_TRUE(v.file()["entries"][ek("never-stored")].is_null());
  // Each encryption draws a fresh nonce.
  ASSERT_TRUE(v.vault->set(kSvc, "a", "same").has_value());
  ASSERT_TRUE(v.vault->set(kSvc, "b", "same").has_value());
  // Characters 7 to 30 are the nonce in hex, so equal plaintexts under different keys must still
  // get different nonces.
  EXPECT_NE(std::string(v.file()["entries"][ek("a")]).substr(7, 24), std::string(v.file()["entries"][ek("b")]).substr(7, 24));
}

TEST(CredentialVault, ValueMovedUnderAnotherKeyDoesNotOpen) {
  Vault v;
  ASSERT_TRUE(v.vault->set(kSvc, "alice", "alice-secret").has_value());
  ASSERT_TRUE(v.vault->set(kSvc, "bob", "bob-secret").has_value());
  // Copies alice's sealed value under bob's entry key. Since v2 authenticates the entry key, the
  // tag no longer matches.
  v.put_raw(ek("bob"), v.file()["entries"][ek("alice")]);
  auto got = v.vault->get(kSvc, "bob");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "credential decryption failed");
  // A single altered digit of the tag also fails.
  std::string alice = v.file()["entries"][ek("alice")];
  // The last hex digit lies in the tag, and swapping between '0' and '1' makes sure it changes.
  alice.back() = alice.back() == '0' ? '1' : '0';
  v.put_raw(ek("alice"), alice);
  EXPECT_EQ(v.vault->get(kSvc, "alice").error().message, "credential decryption failed");
}

TEST(CredentialVault, V1ValuesAreAuthenticatedAgainstTheServiceAlone) {
  Vault v;
  // machine-id exists only after the first set, and oracle_key reads it.
  ASSERT_TRUE(v.vault->set(kSvc, "seed", "x").has_value());  // creates machine-id
  const std::string key = oracle_key(v.root);
  const std::string nonce(12, '\x07');
  // A v1 value is sealed with the service alone as additional data.
  v.put_raw(ek("old"), "enc:v1:" + oracle_seal(key, nonce, kSvc, "legacy-pw"));
  EXPECT_EQ(*v.vault->get(kSvc, "old"), "legacy-pw");
  // Read as is, never rewritten.
  EXPECT_TRUE(std::string(v.file()["entries"][ek("old")]).starts_with("enc:v1:"));
  // The same sealed bytes under the v2 prefix are checked against the entry key and fail.
  v.put_raw(ek("old"), "enc:v2:" + oracle_seal(key, nonce, kSvc, "legacy-pw"));
  EXPECT_EQ(v.vault->get(kSvc, "old").error().message, "credential decryption failed");
}

TEST(CredentialVault, StoredValueFormsTable) {
  Vault v;
  ASSERT_TRUE(v.vault->set(kSvc, "seed", "x").has_value());
  const std::string key = oracle_key(v.root);
  const std::string nonce = "abcdefghijkl";
  std::string upper = oracle_seal(key, nonce, ek("k"), "upper-ok");
  // Only the hex part is uppercased; the enc:v2: prefix is added afterwards in lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> value;  // expected secret, or
    const char* error;                 // expected error text
  };
  // The sizes follow from the 12-byte nonce and 16-byte tag. An empty secret seals to 28 bytes,
  // the smallest value that opens. The 54 'a' digits decode to 27 bytes and count as corrupt. A
  // prefix with no final colon or an unknown version is an unknown format. A value that opens but
  // is not UTF-8 is an encoding error.
  const Case cases[] = {
      {"empty secret: 28 bytes", "enc:v2:" + oracle_seal(key, nonce, ek("k"), ""), std::string(), nullptr},
      {"uppercase digits", "enc:v2:" + upper, std::string("upper-ok"), nullptr},
      {"27 bytes", "enc:v2:" + std::string(54, 'a'), std::nullopt, "credential ciphertext corrupt"},
      {"odd length", "enc:v2:" + oracle_seal(key, nonce, ek("k"), "abc") + "0", std::nullopt,
       "credential ciphertext corrupt"},
      {"non-hex", "enc:v2:" + std::string(60, 'g'), std::nullopt, "credential ciphertext corrupt"},
      {"unknown version", "enc:v3:" + oracle_seal(key, nonce, ek("k"), "abc"), std::nullopt, "unknown credential format"},
      {"short", "enc:v2", std::nullopt, "unknown credential format"},
      {"plain text", "hunter2-not-encrypted", std::nullopt, "unknown credential format"},
      {"non-UTF-8 plaintext", "enc:v2:" + oracle_seal(key, nonce, ek("k"), "\xff\xfe"), std::nullopt,
       "credential encoding invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.put_raw(ek("k"), c.stored);
    // Captured for each case so the read can be shown to write nothing, not even a rewrite of a
    // broken value.
    const std::string before = v.raw();
    auto got = v.vault->get(kSvc, "k");
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.value);
    }
    EXPECT_EQ(v.raw(), before) << "a read of a stored value writes nothing";
  }
  // An entry present in the vault, even an unreadable one, never sends the vault to the legacy
  // store.
  EXPECT_EQ(v.legacy->gets, 0);
}

TEST(CredentialVault, LegacySourceIsAskedOnceAndTombstonesStick) {
  Vault v;
  v.legacy->items["migrated"] = "from-legacy";
  // A vault miss asks the legacy store once and records its answer as a v2 value.
  auto got = v.vault->get(kSvc, "migrated");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "from-legacy");
  EXPECT_EQ(v.legacy->gets, 1);
  EXPECT_TRUE(std::string(v.file()["entries"][ek("migrated")]).starts_with("enc:v2:"));
  EXPECT_EQ(*v.vault->get(kSvc, "migrated"), "from-legacy");
  EXPECT_EQ(v.legacy->gets, 1);
  EXPECT_EQ(v.legacy->items.count("migrated"), 1u) << "the legacy item is never removed";

  // An account the legacy store lacks is recorded as a tombstone. An item that appears there later
  // stays hidden, and the legacy store is not asked again.
  EXPECT_EQ(*v.vault->get(kSvc, "absent"), std::nullopt);
  EXPECT_TRUE(v.file()["entries"][ek("absent")].is_null());
  EXPECT_EQ(v.legacy->gets, 2);
  v.legacy->items["absent"] = "appeared-later";
  EXPECT_EQ(*v.vault->get(kSvc, "absent"), std::nullopt);
  EXPECT_EQ(v.legacy->gets, 2);

  // Removing a migrated account also makes a tombstone, so no new legacy lookup happens.
  ASSERT_TRUE(v.vault->remove(kSvc, "migrated").has_value());
  EXPECT_EQ(*v.vault->get(kSvc, "migrated"), std::nullopt);
  EXPECT_EQ(v.legacy->gets, 2);
}

TEST(CredentialVault, LegacyFailureIsPassedOnAndNothingRecorded) {
  Vault v;
  ASSERT_TRUE(v.vault->set(kSvc, "seed", "x").has_value());
  const std::string before = v.raw();
  v.legacy->fail = CredentialError{"读取钥匙串 失败：SecItem 状态码 -25308"};
  auto got = v.vault->get(kSvc, "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "读取钥匙串 失败：SecItem 状态码 -25308");
  // A failed legacy read records nothing, so the next get asks again and now finds the value: two
  // asks in all.
  EXPECT_EQ(v.raw(), before);
  v.legacy->fail.reset();
  v.legacy->items["k"] = "now";
  EXPECT_EQ(*v.vault->get(kSvc, "k"), "now");
  EXPECT_EQ(v.legacy->gets, 2);
}

TEST(CredentialVault, CorruptVaultFilesAreRefusedAndKept) {
  Vault v;
  ASSERT_TRUE(v.vault->set(kSvc, "seed", "x").has_value());
  // Each text is wrong in a different way: missing or non-object entries, non-string values,
  // trailing text, truncation, or a byte that is not valid text.
  const char* bad[] = {"{}", "", "[]", "null", "{\"entries\":[]}", "{\"entries\":{\"a\":1}}",
                       "{\"entries\":{\"a\":true}}", "{\"entries\":{}} x", "{\"entries\":{}", "\xff"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write_text(v.root / "credentials.enc", text);
    EXPECT_EQ(v.vault->get(kSvc, "seed").error().message, "credential vault corrupt");
    EXPECT_EQ(v.vault->set(kSvc, "seed", "y").error().message, "credential vault corrupt");
    EXPECT_EQ(v.vault->remove(kSvc, "seed").error().message, "credential vault corrupt");
    // All three operations refuse a file they cannot parse and leave it byte for byte.
    EXPECT_EQ(v.raw(), text);
  }
  // Corruption is reported before any legacy lookup is made.
  EXPECT_EQ(v.legacy->gets, 0);
  // White space around the document and extra members are fine; extras vanish on the next write.
  write_text(v.root / "credentials.enc", " {\"version\":9,\"entries\":{}}\n");
  ASSERT_TRUE(v.vault->remove(kSvc, "k").has_value());
  // The rewrite keeps only entries, drops the whitespace and stores the removal as a null
  // tombstone. seed is gone because the file was replaced just above.
  EXPECT_EQ(v.raw(), "{\"entries\":{\"com.brovane.mail\\u001fk\":null}}");
}

TEST(CredentialVault, MachineIdForms) {
  Vault v;
  ASSERT_TRUE(v.vault->set(kSvc, "k", "v").has_value());
  const std::string id = read_text(v.root / "machine-id");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding whitespace, CR LF and upper-case digits are all accepted as the same identifier
  // and open the same value.
  for (const std::string& ok : {id + "\n", "  " + upper + "\r\n"}) {
    write_text(v.root / "machine-id", ok);
    auto got = v.vault->get(kSvc, "k");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "v");
  }
  // Rejected forms: 30 digits, 34 digits, a non-hex digit, an empty file, and a leading non-text
  // byte.
  for (const std::string& bad : {id.substr(0, 30), id + "00", id.substr(0, 31) + "z", std::string(), std::string("\xff") + id}) {
    write_text(v.root / "machine-id", bad);
    EXPECT_EQ(v.vault->get(kSvc, "k").error().message, "machine-id corrupt");
    EXPECT_EQ(v.vault->set(kSvc, "k2", "v").error().message, "machine-id corrupt");
  }
}

TEST(CredentialVault, LostMachineIdRules) {
  Vault v;
  ASSERT_TRUE(v.vault->set(kSvc, "k", "v").has_value());
  const std::string old_id = read_text(v.root / "machine-id");
  fs::remove(v.root / "machine-id");
  // A new identifier would give a new key, under which the stored value could no longer open, so
  // both set and get fail instead.
  EXPECT_EQ(v.vault->set(kSvc, "other", "v").error().message, "credential key file missing");
  EXPECT_EQ(v.vault->get(kSvc, "k").error().message, "credential key file missing");
  EXPECT_FALSE(fs::exists(v.root / "machine-id")) << "no new identifier while values exist";
  // Tombstones can still be written and read.
  ASSERT_TRUE(v.vault->remove(kSvc, "k").has_value());
  EXPECT_EQ(*v.vault->get(kSvc, "k"), std::nullopt);
  // With no encrypted value left, the next set makes a new identifier.
  ASSERT_TRUE(v.vault->set(kSvc, "k", "fresh").has_value());
  EXPECT_NE(read_text(v.root / "machine-id"), old_id);
  EXPECT_EQ(*v.vault->get(kSvc, "k"), "fresh");
}

TEST(CredentialVault, SymbolicLinksAreRefused) {
  {
    Vault v;
    fs::create_directories(v.dir.path() / "elsewhere");
    fs::create_directories(v.root.parent_path());
    // The credentials directory itself is a link to another directory, and nothing may be written
    // through it.
    fs::create_directory_symlink(v.dir.path() / "elsewhere", v.root);
    EXPECT_EQ(v.vault->set(kSvc, "k", "v").error().message, "credential directory is not a directory");
    EXPECT_TRUE(fs::is_empty(v.dir.path() / "elsewhere"));
  }
  {
    Vault v;
    fs::create_directories(v.root);
    write_text(v.dir.path() / "target", "");
    // The lock file is a link to a regular file.
    fs::create_symlink(v.dir.path() / "target", v.root / "credentials.lock");
    EXPECT_EQ(v.vault->get(kSvc, "k").error().message, "credential lock is not a regular file");
  }
  {
    Vault v;
    ASSERT_TRUE(v.vault->set(kSvc, "k", "v").has_value());
    fs::rename(v.root / "credentials.enc", v.dir.path() / "real.enc");
    fs::create_symlink(v.dir.path() / "real.enc", v.root / "credentials.enc");
    // Both reads and writes refuse a vault file that is a link.
    EXPECT_EQ(v.vault->get(kSvc, "k").error().message, "credential path is not a regular file");
    EXPECT_EQ(v.vault->set(kSvc, "k", "w").error().message, "credential path is not a regular file");
  }
  {
    Vault v;
    // A directory where machine-id belongs is not a regular file either.
    fs::create_directories(v.root / "machine-id");
    EXPECT_EQ(v.vault->set(kSvc, "k", "v").error().message, "credential path is not a regular file");
  }
}

TEST(CredentialVault, HomeRules) {
  struct Case {
    const char* home;
    const char* error;
  };
  // An unset HOME, an empty one and a relative one each fail with their own message.
  const Case cases[] = {{nullptr, "HOME unavailable"}, {"", "credential root must be absolute"},
                        {"relative/home", "credential root must be absolute"}};
  for (const auto& c : cases) {
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    auto store = open_credential_store();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message, c.error);
  }
  // The root is HOME plus .local/share/vyr/credentials; for / no double slash appears.
  EXPECT_EQ(*credential_root_for_home("/home/u"), "/home/u/.local/share/vyr/credentials");
  EXPECT_EQ(*credential_root_for_home("/"), "/.local/share/vyr/credentials");
}

TEST(CredentialVault, HexCodec) {
  // Encoding is lower case. Decoding accepts either case, maps empty to empty, and refuses an odd
  // length or non-hex digits.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode(""), std::string());
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
}

}  // namespace
}  // namespace vyr::keyring
