// Throwaway places for tests that run the application's code for real: a folder with a fresh store
// and the application state over it, and a home folder of the test program's own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::testing {

// Removes a scratch folder that work still finishing on other threads may be writing into: a store
// closing there deletes its -wal/-shm files while the walk runs. Tries a few times and never throws;
// a leftover scratch folder is not a test failure.
inline void remove_scratch_folder(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class ScratchStore {
 public:
  // The folder is <temp>/<prefix>-<pid>-<name>-<serial>; throws when the store does not open.
  ScratchStore(const std::string& prefix, const std::string& name) {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++serial));
    remove_scratch_folder(dir_);
    std::filesystem::create_directories(dir_);
    auto c = store::open_store((dir_ / "store.db").string());
    if (!c) throw std::runtime_error("store: " + c.error().to_string());
    state = std::make_shared<AppState>(std::move(*c));
  }
  // Waits (up to two seconds) for work still running on the shared runtime to let go of the state,
  // so its stores are closed before their folder goes.
  ~ScratchStore() {
    std::weak_ptr<AppState> left = state;
    state.reset();
    for (int i = 0; i < 200 && !left.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    remove_scratch_folder(dir_);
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
  void TearDown() override { remove_scratch_folder(dir_); }

 private:
  std::string prefix_;
  std::filesystem::path dir_;
};

}  // namespace vyr::testing
