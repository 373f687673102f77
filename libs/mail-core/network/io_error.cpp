/*
 * Maps an errno value to an IoError kind and a message that ends in the errno.
 */
#include "libs/mail-core/network/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vyr::net {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case ETIMEDOUT:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      // Time-outs return early with fixed wording instead of the system text, so ETIMEDOUT and
      // EAGAIN both give "operation timed out (os error N)".
      return {IoErrorKind::TimedOut, "operation timed out (os error " + std::to_string(err) + ")", err};
    case EACCES:
    case EPERM:
      kind = IoErrorKind::PermissionDenied;
      break;
    case ENOENT:
      kind = IoErrorKind::NotFound;
      break;
    case EINVAL:
      kind = IoErrorKind::InvalidInput;
      break;
    default:
      break;
  }
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  // Other codes get the system text, e.g. ENOENT gives NotFound with "<text> (os error N)".
  return {kind, std::string(text) + " (os error " + std::to_string(err) + ")", err};
}

}  // namespace vyr::net
