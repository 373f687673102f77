// An application handle for tests: it records what the code under test asks of the application
// (events, opened URLs, notifications, save-dialog proposals) and gives the answers the test sets.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"

namespace vyr::testing {

class RecordingApp final : public AppHandle {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // (event, payload)
  std::vector<std::pair<std::string, std::string>> notes;   // (title, body)
  std::vector<std::string> opened;                           // URLs
  std::vector<std::string> asked;                            // proposed file names
  std::expected<void, std::string> open_answer;              // success unless the test sets a failure
  std::expected<std::optional<std::filesystem::path>, std::string> save_answer = std::nullopt;
  std::optional<bool> focus_answer;                          // no window unless the test sets one

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard l(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  std::uint64_t listen(std::string, EventCallback) override { return 0; }
  void unlisten(std::uint64_t) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::path("/nonexistent");
  }
  void focus_main_window() override {}
  std::optional<bool> main_window_has_focus() override {
    std::lock_guard l(mutex);
    return focus_answer;
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file_dialog(std::string proposed) override {
    std::lock_guard l(mutex);
    asked.push_back(std::move(proposed));
    return save_answer;
  }
  std::expected<void, std::string> open_url(std::string url) override {
    std::lock_guard l(mutex);
    opened.push_back(std::move(url));
    return open_answer;
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard l(mutex);
    notes.emplace_back(std::move(title), std::move(body));
  }
  void set_window_icon(std::span<const unsigned char>) override {}
  bool on_main_thread() const override { return false; }
};

}  // namespace vyr::testing
