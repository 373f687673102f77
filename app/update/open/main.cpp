// vyr-open <bundle>: starts the bundle's executable (Contents/MacOS/<CFBundleExecutable>) as a new
// instance in a session of its own, with no terminal input or output, and does not wait for it.
// Exit status 0 when the program was started, 1 otherwise (no such bundle, no executable, exec
// refused).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/update/update_install.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vyr-open <bundle>\n", stderr);
    return 1;
  }
  const std::filesystem::path bundle = argv[1];
  auto name = vyr::update::read_plist_key(bundle, "CFBundleExecutable");
  if (!name || name->empty() || name->find('/') != std::string::npos) {
    std::fprintf(stderr, "vyr-open: %s has no executable\n", argv[1]);
    return 1;
  }
  std::string exe = (bundle / "Contents" / "MacOS" / *name).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* args[] = {exe.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, args, environ);
  if (rc != 0) {
    std::fprintf(stderr, "vyr-open: cannot start %s\n", exe.c_str());
    return 1;
  }
  return 0;
}
