// The application reaches the store only through the functions of libs/mail-core/storage: no SQL
// text and no raw statement anywhere under app/. A statement written in a command body escapes the
// store's tests and its schema changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyr {
namespace {

namespace fs = std::filesystem;

// What a statement written outside the store looks like: the store's raw statement helpers, or a
// string literal that opens with an SQL statement.
constexpr const char* kMarkers[] = {
    "store::execute(",       "store::execute_batch(", "store::query_all<", "store::query_one<",
    "store::query_optional<", "Statement::prepare(",  "\"SELECT ",          "\"INSERT ",
    "\"UPDATE ",              "\"DELETE FROM",         "\"REPLACE INTO",     "\"PRAGMA ",
    "\"CREATE ",              "\"DROP ",               "\"ALTER ",
};

TEST(StoreAccess, AppHoldsNoStatements) {
  const fs::path root = fs::path(VYR_SOURCE_DIR) / "app";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
      for (const char* marker : kMarkers) {
        if (line.find(marker) == std::string::npos) continue;
        found.push_back(fs::relative(entry.path(), VYR_SOURCE_DIR).string() + ":" + std::to_string(n) + ": " + line);
        break;
      }
    }
  }
  EXPECT_GT(files, 50u);  // the walk really read the tree
  std::ostringstream list;
  for (const auto& f : found) list << f << "\n";
  EXPECT_TRUE(found.empty()) << "store statements outside libs/mail-core/storage:\n" << list.str();
}

}  // namespace
}  // namespace vyr
