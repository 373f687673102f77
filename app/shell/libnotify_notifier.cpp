/*
 * Shows desktop notifications through libnotify, initialising the library at most once per
 * process.
 */
#include "app/shell/libnotify_notifier.hpp"

#include <mutex>

#include <libnotify/notify.h>

namespace vyr {

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) {
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  // The static mutex stops two constructors from both calling notify_init; notify_is_initted skips
  // init once it has succeeded.
  ok_ = notify_is_initted() || notify_init(app_name.c_str());
}

void LibnotifyNotifier::show(const std::string& title, const std::string& body) {
  if (!ok_) return;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (!n) return;
  GError* err = nullptr;
  if (!notify_notification_show(n, &err) && err) g_error_free(err);
  g_object_unref(n);
}

}  // namespace vyr
