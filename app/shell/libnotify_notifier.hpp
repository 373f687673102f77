// Desktop notifications through libnotify (the freedesktop notification service on the session bus).
#pragma once

#include <string>

#include "app/sync/notifier.hpp"

namespace vyr {

class LibnotifyNotifier final : public Notifier {
 public:
  // Initialises libnotify once per process under `app_name`.
  explicit LibnotifyNotifier(std::string app_name);
  // Blocking D-Bus call; a missing notification service is ignored.
  void show(const std::string& title, const std::string& body) override;
  bool initialised() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace vyr
