// The host's frame reader over arbitrary bytes from the core: frames are read until the stream
// ends or a frame is refused; nothing may crash or read past what was written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "mail-ai/corehost/frame_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  vyr::corehost::FrameReader reader(fd);
  for (int i = 0; i < 64; ++i) {
    auto frame = reader.read_frame();
    if (!frame) break;
  }
  ::close(fd);
  return 0;
}
