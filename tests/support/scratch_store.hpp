// Throwaway places for tests that run the application's code for real: a folder with a fresh store
// and the application state over it, and a home folder of the test program's own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::testing {

class ScratchStore {
 public:
  // The folder is <temp>/<prefix>-<pid>-<name>-<serial>; throws when the store does not open.
  ScratchStore(const std::string& prefix, const std::string& name) {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++serial));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = store::open_store((dir_ / "store.db").string());
    if (!c) throw std::runtime_error("store: " + c.error().to_string());
    state = std::make_shared<AppState>(std::move(*c));
  }
  ~ScratchStore() {
    state.reset();
    std::filesystem::remove_all(dir_);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  std::shared_ptr<AppState> state;

 private:
  std::filesystem::path dir_;
};

// Points $HOME at <temp>/<prefix>-<pid> for the whole test program, so that what lives under it (the
// credential vault) is the program's own. Register with ::testing::AddGlobalTestEnvironment.
class ScratchHome : public ::testing::Environment {
 public:
  explicit ScratchHome(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string prefix_;
  std::filesystem::path dir_;
};

}  // namespace vyr::testing
