// Desktop notifications behind one small interface: the shell's libnotify adapter in the
// application, a recording double in tests.
#pragma once

#include <string>

#include "app/app_handle.hpp"

namespace vyr {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; failures (no notification service) are ignored.
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// Through the application handle (the shell posts it to its main thread).
class AppHandleNotifier final : public Notifier {
 public:
  explicit AppHandleNotifier(AppHandle& app) : app_(app) {}
  void show(const std::string& title, const std::string& body) override { app_.notify(title, body); }

 private:
  AppHandle& app_;
};

}  // namespace vyr
