// vyr-mail: the desktop mail client. The command-line modes run here; the application itself lives
// in the module beside the executable and is loaded only to start the window.
#include <dlfcn.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "app/entry.hpp"
#include "libs/common/allocator.hpp"
#include "mail-ai/corehost/core_pairing.hpp"

// Test builds name their own module (one carrying a loopback mail-center origin).
#ifndef VYR_APP_MODULE
#define VYR_APP_MODULE "libvyr-mail-app.so"
#endif

namespace {

int start_application(int argc, char** argv) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto module = exe.parent_path() / VYR_APP_MODULE;
  void* handle = ec ? nullptr : dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  using RunFn = int (*)(int, char**, const char*);
  auto fn = handle != nullptr ? reinterpret_cast<RunFn>(dlsym(handle, "vyr_mail_run")) : nullptr;
  if (fn == nullptr) {
    const char* why = dlerror();
    std::cerr << "failed to build VYR Mail: " << (why != nullptr ? why : "application module unavailable") << "\n";
    return 1;
  }
  auto root = vyr::corehost::resource_root();
  return fn(argc, argv, root ? root->c_str() : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer closing a socket or pipe must give an error value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  vyr::tune_allocator();
  return vyr::app_main(argc, argv, [argc, argv] { return start_application(argc, argv); }, std::cout, std::cerr);
}
