#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/packs/display_overlay.hpp"
#include "core/packs/pack_texts.hpp"
#include "core/packs/packs.hpp"
#include "core/packs/token_estimator.hpp"
#include "core/protocol/product_errors.hpp"
#include "tests/support/core_host/host_simulator.hpp"

namespace vyr::core {
namespace {

// The pack hashes as computed by an independent Python script from the literal texts.
const nlohmann::json& oracle() { return vyr::testing::pack_oracle(); }

// Comparing the whole sha256_tag output with the oracle checks the tag's format as well as the
// digest.
TEST(CorePacks, ContentHashesMatchTheIndependentComputation) {
  auto mail = select_product_layers(true);
  auto todo = select_product_layers(false);
  ASSERT_TRUE(mail && todo);
  EXPECT_EQ(mail->content_sha256, oracle()["mail"].get<std::string>());
  EXPECT_EQ(todo->content_sha256, oracle()["todo"].get<std::string>());
  EXPECT_EQ(sha256_tag(texts::kOverlaySchema), oracle()["overlay_schema"].get<std::string>());
  EXPECT_EQ(pack_content_text(ProductProfile::Mail, texts::kGuard, texts::kMailAssistant, texts::kTextProcessing),
            oracle()["mail_content"].get<std::string>());
}

TEST(CorePacks, ContentObjectShape) {
  std::string mail = pack_content_text(ProductProfile::Mail, texts::kGuard, texts::kMailAssistant, texts::kTextProcessing);
  std::string todo = pack_content_text(ProductProfile::Todo, texts::kGuard, texts::kTodoAssistant, texts::kTodoAssistant);
  EXPECT_EQ(nlohmann::json::parse(mail).size(), 9u);
  EXPECT_EQ(nlohmann::json::parse(todo).size(), 8u);
  EXPECT_TRUE(mail.starts_with(R"({"core_contract":)"));
  EXPECT_TRUE(mail.ends_with(R"("version":"7"})"));
  EXPECT_NE(mail.find("host's"), std::string::npos);          // apostrophe not escaped
  EXPECT_NE(mail.find("email app.\\n\\nTool"), std::string::npos);  // line ends as \n
}

// Two separate builds give the same hash, so pack content carries no per-run state.
TEST(CorePacks, ManifestValuesAndStability) {
  auto a = select_product_layers(true);
  auto b = select_product_layers(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->content_sha256, b->content_sha256);
  EXPECT_EQ(a->pack_id, "vyr.mail.bootstrap");
  EXPECT_EQ(a->version, "7");
  EXPECT_EQ(a->text_l1, texts::kTextProcessing);
  auto t = select_product_layers(false);
  EXPECT_EQ(t->pack_id, "vyr.todo.bootstrap");
  EXPECT_EQ(t->version, "6");
  EXPECT_EQ(t->text_l1, t->l1);
}

// Each blank text is refused with InvalidPack, whether it is passed as the assistant text or as
// the text-processing text.
TEST(CorePacks, BlankTextsAreRefused) {
  for (std::string_view text : {"", " \n\t\r\n", "\xE3\x80\x80"}) {
    auto p = build_builtin_pack(ProductProfile::Mail, text, texts::kTextProcessing);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), PackError::InvalidPack);
    EXPECT_FALSE(build_builtin_pack(ProductProfile::Mail, texts::kMailAssistant, text));
  }
}

// Accepted overlays with no preferences (absent, empty, whitespace-only, "{}" or all-null fields)
// give an empty preference message. Preferences are rewritten in a fixed key order, language
// before tone. Refusals cover unlisted values, a key with the wrong case, duplicate keys, unknown
// keys, trailing text, non-objects, a leading non-ASCII byte, malformed bytes and a non-string
// value. For structured calls, markdown and plain_text output formats conflict, but json does not.
TEST(CoreDisplayOverlay, ReadsAndRefuses) {
  struct Case {
    std::optional<std::string> text;
    bool structured;
    std::optional<PackError> error;
    std::optional<std::string> message;  // expected preference message when accepted
  };
  // The prefix {"language":"auto" is 18 bytes, and the closing brace adds one, hence 8192 - 19
  // spaces: 18 + 8173 + 1 = 8192, the largest size accepted; one more byte gives OverlayTooLarge.
  const std::string max_ok = R"({"language":"auto")" + std::string(8192 - 19, ' ') + "}";
  ASSERT_EQ(max_ok.size(), 8192u);
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {" \n\t ", false, std::nullopt, std::nullopt},
      {"{}", false, std::nullopt, std::nullopt},
      {R"({"language":null,"tone":null,"output_format":null})", true, std::nullopt, std::nullopt},
      {R"({"language":"zh-CN","tone":"formal"})", false, std::nullopt, R"(Display preferences: {"language":"zh-CN","tone":"formal"})"},
      {R"({"tone":"formal","language":"zh-CN"})", false, std::nullopt, R"(Display preferences: {"language":"zh-CN","tone":"formal"})"},
      {" \n {\"output_format\":\"json\"} \n", true, std::nullopt, R"(Display preferences: {"output_format":"json"})"},
      {R"({"language":"fr-FR"})", false, PackError::InvalidOverlay, std::nullopt},
      {R"({"Language":"auto"})", false, PackError::InvalidOverlay, std::nullopt},
      {R"({"language":"auto","language":"auto"})", false, PackError::InvalidOverlay, std::nullopt},
      {R"({"theme":"dark"})", false, PackError::InvalidOverlay, std::nullopt},
      {R"({"language":"auto"}x)", false, PackError::InvalidOverlay, std::nullopt},
      {R"(["auto"])", false, PackError::InvalidOverlay, std::nullopt},
      {R"("auto")", false, PackError::InvalidOverlay, std::nullopt},
      {"null", false, PackError::InvalidOverlay, std::nullopt},
      {"\xC2\xA0{}", false, PackError::InvalidOverlay, std::nullopt},
      {"{\"language\":\"\xFF\"}", false, PackError::InvalidOverlay, std::nullopt},
      {R"({"tone":1})", false, PackError::InvalidOverlay, std::nullopt},
      {max_ok, false, std::nullopt, R"(Display preferences: {"language":"auto"})"},
      {max_ok + " ", false, PackError::OverlayTooLarge, std::nullopt},
      {R"({"output_format":"markdown"})", true, PackError::OutputConflict, std::nullopt},
      {R"({"output_format":"plain_text"})", true, PackError::OutputConflict, std::nullopt},
      {R"({"output_format":"markdown"})", false, std::nullopt, R"(Display preferences: {"output_format":"markdown"})"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    auto o = read_display_overlay(text, c.structured);
    // Only the first 60 bytes are used as a label, so the 8 KiB rows don't flood the failure
    // output.
    std::string label = c.text ? c.text->substr(0, 60) : "<none>";
    if (c.error) {
      ASSERT_FALSE(o) << label;
      EXPECT_EQ(o.error(), *c.error) << label;
      // Error rows stop here, because there is no overlay value to read a message from.
      continue;
    }
    ASSERT_TRUE(o) << label;
    auto m = display_preference_message(*o);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.message) << label;
  }
}

// The heuristic has a floor of 1 for empty or blank text. It grows with both characters and words:
// 100 one-letter words give 101, while 100 bytes with no spaces give only 26.
TEST(CoreTokenEstimator, Table) {
  HeuristicTokenEstimator e;
  struct Case {
    std::string text;
    std::uint64_t estimate;
  } cases[] = {
      {"", 1},
      {" \t\n ", 1},
      {"a", 2},
      {"abcd", 2},
      {"hello world", 3},
      {std::string(100, 'x'), 26},
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += i ? " a" : "a";
         return s;
       }(),
       101},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE9\x82\xAE\xE4\xBB\xB6", 2},  // four CJK characters
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", 4},                       // no-break and ideographic spaces split words
  };
  for (const auto& c : cases) EXPECT_EQ(e.estimate_text(c.text), c.estimate) << c.text.substr(0, 20);
  // One user message "hello world" with system text "abcd" gives 11, more than the 2 + 3 of the
  // texts alone, so per-message overhead is counted. With no system text and no messages the
  // result is 0, not the floor of 1.
  EstimateMessage m[] = {{"user", "hello world"}};
  EXPECT_EQ(e.estimate_request(std::string_view("abcd"), m), 11u);
  EXPECT_EQ(e.estimate_request(std::nullopt, {}), 0u);
  EXPECT_EQ(e.estimate_messages({}), 0u);
}

// retry_safe is printed for RateLimited and ServerError but left out for AuthExpired even when
// true. The unconfirmed text does not include its identifier.
TEST(CoreProductErrors, Texts) {
  EXPECT_EQ(ProductError::pack_rejected(PackError::PromptTooLarge).text(), "product pack rejected: PromptTooLarge");
  EXPECT_EQ(ProductError::transport_rejected({TransportError::Kind::RateLimited, true}).text(),
            "managed transport rejected: RateLimited { retry_safe: true }");
  EXPECT_EQ(ProductError::transport_rejected({TransportError::Kind::ServerError, false}).text(),
            "managed transport rejected: ServerError { retry_safe: false }");
  EXPECT_EQ(ProductError::transport_rejected({TransportError::Kind::AuthExpired, true}).text(),
            "managed transport rejected: AuthExpired");
  EXPECT_EQ(ProductError::unconfirmed("pmr-abc").text(), "managed completion unconfirmed");
  EXPECT_EQ(ProductError::of(ProductError::Kind::StaleEpoch).text(), "stale scope epoch; late result dropped");
}

}  // namespace
}  // namespace vyr::core

#include "core/packs/sha256.hpp"

namespace vyr::core {
namespace {

// Digests from Python's hashlib, across the padding boundaries of the 64-byte block.
TEST(CoreSha256, KnownDigests) {
  // A 55-byte input is the longest that fits in one 64-byte block with the 0x80 marker and the
  // 8-byte length; at 56 a second block is needed. 63, 64 and 65 bytes straddle the block size
  // itself.
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // Each failure is labelled with the input size, since the data may be 1000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.data), c.hex) << c.data.size();
}

}  // namespace
}  // namespace vyr::core
