// Test support: a throwaway folder with a freshly opened store file.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::store::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vyr-store-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a statement text and fails the test on error.
inline void exec(Connection& c, const std::string& sql) {
  auto r = execute_batch(c, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
}

inline std::int64_t scalar(Connection& c, const std::string& sql) {
  auto r = query_one<std::int64_t>(c, sql, {}, [](const Row& row) { return row.i64(0); });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
  return r ? *r : -999;
}

// A store file opened the way the application opens it (ladder and query indexes included).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("vyr-mail.db");
    auto c = open_store(path);
    ASSERT_TRUE(c) << c.error().to_string();
    db = std::move(*c);
  }
  TempDir dir;
  std::string path;
  Connection db;
};

}  // namespace vyr::store::testing
