/*
 * Prepares the process before any mode runs: app_main builds an application context on a thread
 * with an 8 MiB stack, resolves the resource directory from the executable's path and records it,
 * and only then reads the first argument. A resource directory that cannot be resolved or recorded
 * ends the run with status 1, even for --build-info. Errors from the checks in --verify-package
 * are written to err and give status 1; any other argument, or none, is handed to `run`.
 */
#include "app/entry.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/config/build_info.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "mail-ai/corehost/core_pairing.hpp"

namespace vyr {
namespace fs = std::filesystem;

namespace {

// pthread_create takes only a plain function with a void* argument, so the std::function travels
// through that pointer and is called here.
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  // The const_cast only satisfies the void* parameter; trampoline never modifies fn, and fn
  // outlives the thread because it is joined before returning.
  int rc = pthread_create(&th, &attr, &trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(th, nullptr);
  return true;
}

AppContext build_app_context_on_own_thread() {
  AppContext ctx;
  bool failed = false;
  bool started = run_on_big_stack([&] {
    // An exception escaping a thread function would terminate the process, so it is caught here
    // and reported through the flag, which is read only after the join.
    try {
      ctx = build_app_context();
    } catch (...) {
      failed = true;
    }
  });
  if (!started) {
    std::fputs("fatal runtime error: unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);
  }
  if (failed) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::_Exit(101);
  }
  return ctx;
}

std::optional<fs::path> resolve_resource_dir(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  if (dir.empty()) return std::nullopt;
  // For /A/B.app/Contents/MacOS/vyr the folder is /A/B.app/Contents/MacOS, giving
  // /A/B.app/Contents/Resources; for /opt/vyr/vyr the result is /opt/vyr.
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    return dir.parent_path() / "Resources";
  }
  return dir;
}

std::string quoted_error_line(std::string_view text) {
  std::string out = "Error: ";
  append_debug_quoted(out, text);
  return out;
}

int app_main(int argc, char** argv, const std::function<int()>& run, std::ostream& out, std::ostream& err) {
  // The context is built once here only to learn where resources lie; run builds its own.
  {
    AppContext ctx = build_app_context_on_own_thread();
    (void)ctx;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::optional<fs::path> dir;
    // A failed read leaves ec set and dir empty, which is reported the same way as a path with no
    // parent folder.
    if (!ec) dir = resolve_resource_dir(exe);
    if (!dir) {
      err << quoted_error_line("Unable to resolve fixed Mail resources") << "\n";
      return 1;
    }
    if (!corehost::set_resource_root(*dir)) {
      err << quoted_error_line("Mail resources already configured") << "\n";
      return 1;
    }
  }
  if (argc >= 2) {
    std::string_view mode = argv[1];
    if (mode == "--build-info") {
      out << build_info_json << "\n";
      out.flush();
      return 0;
    }
    if (mode == "--verify-package") {
      // The binary and its manifest are both checked against the same compiled pin; the manifest
      // is read whole in binary mode before its check.
      const auto& pin = corehost::compiled_core_pin();
      auto core = corehost::locate_core_binary();
      if (!core) { err << core.error() << "\n"; return 1; }
      if (auto ok = corehost::verify_core_binary(*core, pin); !ok) { err << ok.error() << "\n"; return 1; }
      auto manifest = corehost::core_manifest_path(*core);
      if (!manifest) { err << manifest.error() << "\n"; return 1; }
      std::ifstream in(*manifest, std::ios::binary);
      if (!in) { err << std::strerror(errno) << "\n"; return 1; }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) { err << std::strerror(errno) << "\n"; return 1; }
      if (auto ok = corehost::verify_core_manifest(text, pin); !ok) { err << ok.error() << "\n"; return 1; }
      out << "{\"verified\":true}\n";
      out.flush();
      return 0;
    }
  }
  return run();
}

}  // namespace vyr
