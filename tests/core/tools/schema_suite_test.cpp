// The tool-argument schema validator against the language-independent JSON Schema test suite
// (Debian package json-schema-test-suite): its draft 7 files, including the optional ones and
// "format", read under 2020-12 rules. Groups where draft 7 and 2020-12 disagree, and cases this
// validator deliberately decides otherwise, are listed in `kExceptions` with the reason; every other
// case must pass, and every listed exception must still cover a case decided otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/protocol/json_reader.hpp"
#include "core/tools/tool_schema.hpp"

using vyr::core::compile_tool_schema;
using vyr::core::ProductToolDeclaration;
using vyr::core::Value;

namespace {

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

struct Exception {
  const char* file;   // relative to the draft 7 folder
  const char* group;  // the group's description
  const char* test;   // one test's description, or "" for the whole group
  const char* reason;
};

// The one list of suite cases this validator does not follow.
const Exception kExceptions[] = {
    // Draft 7 keywords and forms that 2020-12 replaced: under 2020-12 they are unknown keywords
    // (ignored) or invalid schemas (refused), so the draft 7 expectation does not hold.
    {"additionalItems.json", "*", "", "draft 7 keyword; 2020-12 uses prefixItems/items"},
    {"items.json", "an array of schemas for items", "", "draft 7 array form of items; refused under 2020-12"},
    {"items.json", "items with boolean schemas", "", "draft 7 array form of items; refused under 2020-12"},
    {"dependencies.json", "*", "", "draft 7 keyword; 2020-12 splits it into dependentRequired/dependentSchemas"},
    {"ref.json", "ref overrides any sibling keywords", "", "draft 7 ignores siblings of $ref; 2020-12 applies them"},
    {"ref.json", "relative pointer ref to array", "", "draft 7 array form of items; refused under 2020-12"},
    {"optional/content.json", "*", "", "contentMediaType/contentEncoding are annotations only in 2020-12"},
    // References outside the document are refused by design (fail closed).
    {"refRemote.json", "*", "", "remote references are refused"},
    {"definitions.json", "*", "", "meta-schema by remote reference; refused"},
    {"ref.json", "remote ref, containing refs itself", "", "meta-schema by remote reference; refused"},
};

// The index of the exception that covers a case, or -1.
int exception_for(const std::string& file, const std::string& group, const std::string& test) {
  for (std::size_t i = 0; i < std::size(kExceptions); ++i) {
    const auto& e = kExceptions[i];
    if (file != e.file) continue;
    if (std::string(e.group) != "*" && group != e.group) continue;
    if (*e.test != '\0' && test != e.test) continue;
    return static_cast<int>(i);
  }
  return -1;
}

Value read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = vyr::core::json::read_document(text.str());
  EXPECT_TRUE(doc) << path;
  return doc ? doc->value : Value();
}

}  // namespace

TEST(ToolSchemaSuite, Draft7FilesPassUnder2020Rules) {
  ASSERT_TRUE(std::filesystem::exists(kSuite)) << "json-schema-test-suite is not installed";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSuite))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<bool> needed(std::size(kExceptions), false);
  std::size_t passed = 0, skipped = 0, skipped_agreeing = 0, failed = 0;
  for (const auto& path : files) {
    const std::string file = std::filesystem::relative(path, kSuite).string();
    for (const auto& group : read_file(path)) {
      const std::string gname = group["description"];
      auto compiled = compile_tool_schema(ProductToolDeclaration{"t", "", group["schema"]});
      for (const auto& test : group["tests"]) {
        const std::string tname = test["description"];
        const bool expected = test["valid"];
        if (const int e = exception_for(file, gname, tname); e >= 0) {
          // Listed: counted apart; the entry must still describe a real difference.
          ++skipped;
          if (!compiled || (*compiled)->is_valid(test["data"]) != expected) needed[e] = true;
          else ++skipped_agreeing;
          continue;
        }
        if (!compiled) {
          ++failed;
          ADD_FAILURE() << file << " / " << gname << ": schema refused: " << compiled.error();
          break;
        }
        if ((*compiled)->is_valid(test["data"]) == expected) {
          ++passed;
        } else {
          ++failed;
          ADD_FAILURE() << file << " / " << gname << " / " << tname << ": expected " << (expected ? "valid" : "invalid");
        }
      }
    }
  }
  for (std::size_t i = 0; i < needed.size(); ++i)
    EXPECT_TRUE(needed[i]) << "exception no longer needed: " << kExceptions[i].file << " / " << kExceptions[i].group;
  std::cout << "[suite] " << files.size() << " files: " << passed << " passed, " << skipped << " listed exceptions (" << skipped_agreeing << " of them decided as draft 7 expects anyway), "
            << failed << " failed\n";
}
