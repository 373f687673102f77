// The service origin compiled into the application. Test builds link their own definition of
// mail_center_origin() (a loopback origin fixed at compile time), which then replaces this one.
#include "app/center/center.hpp"

#ifndef VYR_MAIL_CENTER_ORIGIN
#define VYR_MAIL_CENTER_ORIGIN "https://mail.brovane.com"
#endif

namespace vyr::center {

std::string_view mail_center_origin() { return VYR_MAIL_CENTER_ORIGIN; }

}  // namespace vyr::center
