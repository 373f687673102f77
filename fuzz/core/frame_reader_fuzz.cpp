// Frames read from arbitrary bytes on standard input: never a crash, never a hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/app_server/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  vyr::core::FrameReader reader(fd);
  for (int i = 0; i < 1000; ++i) {
    auto frame = reader.next();
    if (!frame || !*frame) break;
  }
  ::close(fd);
  // The skimmer of oversize bodies on the same bytes, fed in two pieces.
  vyr::core::FrameSkimmer skimmer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  skimmer.feed(text.substr(0, size / 2));
  skimmer.feed(text.substr(size / 2));
  (void)skimmer.result(size);
  return 0;
}
