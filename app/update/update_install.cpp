/*
 * Installs a downloaded package over the running bundle. The package digest is checked, and the
 * running bundle is found three levels above the executable and checked. The squashfs image is
 * extracted into a temporary folder, and the new bundle is verified there, copied into a staging
 * folder beside the running bundle and verified again. The two bundles are then swapped by rename,
 * keeping the old one as previous.app, and a detached shell script waits for this process to end
 * and opens the new bundle, or moves the previous one back. Failures after the swap begins try to
 * restore the old layout before reporting kInstallFailed.
 */
#include "app/update/update_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/update/bundle_signature.hpp"
#include "app/update/update_transfer.hpp"

extern char** environ;

namespace vyr::update {
namespace fs = std::filesystem;
namespace {

// Staging folders carry this name prefix; clean_after_update finds them beside the bundle by it.
constexpr std::string_view kStagingPrefix = ".vyr-mail-update-";

struct IdentifierRow {
  std::string_view identifier, executable;
};
// Each accepted bundle identifier, with the executable name its Info.plist must give; an
// identifier not in the table is refused.
constexpr IdentifierRow kIdentifiers[] = {
    {"com.brovane.mail", "vyr-mail"},
    {"com.brovane.mail.beta", "vyr-mail-beta"},
    {"com.brovane.mail.dev", "vyr-mail-dev"},
    {"com.brovane.mail.dev.staging", "vyr-mail-dev-staging"},
};

std::unexpected<UpdateError> install_failed() { return std::unexpected(code::kInstallFailed); }

// Runs a program with its arguments, output discarded; true when it exits with status 0.
bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  // argv[0] is the program path itself; the const casts only satisfy the spawn signature, which
  // takes char pointers.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // All three standard streams go to /dev/null, so tools write nothing to the application's
  // output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // Retries the wait when a signal interrupts it; any other wait error counts as failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path that is its own canonical form: absolute, no link and no "." or ".." component.
bool is_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // Example: /tmp/x/../y has the canonical form /tmp/y, which differs from the input, so it is
  // refused; a path running through a link is likewise refused.
  return !ec && p.is_absolute() && c == p;
}

bool under(const fs::path& p, const fs::path& root) {
  // Compares whole components, so /media/usb is under /media but /mediafiles is not; the root
  // itself counts as under itself.
  auto r = root.begin(), i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == p.end() || *i != *r) return false;
  }
  return true;
}

// Makes a folder and every folder below it writable (links are never followed), so that an
// extracted image or a copied bundle with read-only folders can be removed whole.
void make_folders_writable(const fs::path& dir) {
  struct stat st {};
  // lstat is used, so a link to a folder is left alone; the owner gains read, write and search
  // rights and the other mode bits are kept.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  // An error ends the walk quietly; remove_all then reports whatever could not be removed.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) make_folders_writable(it->path());
  }
}

// Removes a tree, read-only folders included.
bool remove_tree(const fs::path& p) {
  std::error_code ec;
  make_folders_writable(p);
  fs::remove_all(p, ec);
  return !ec;
}

std::optional<fs::path> make_unique_dir(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is passed as writable
  // data.
  if (!::mkdtemp(templ.data())) return std::nullopt;  // six random letters and digits, created exclusively
  return fs::path(templ);
}

fs::path temp_root(const UpdateConfig& config) {
  std::error_code ec;
  fs::path base = config.temp_root.empty() ? fs::temp_directory_path(ec) : fs::path(config.temp_root);
  // The image folder must be its own canonical path for the bundle checks.
  fs::path c = fs::canonical(base, ec);
  // A base that cannot be resolved is used as written.
  return ec ? base : c;
}

fs::path open_helper_path(const UpdateConfig& config, const fs::path& executable) {
  if (!config.tools.open_helper.empty()) return config.tools.open_helper;
  // By default, the helper is taken from the executable's own folder, e.g.
  // A.app/Contents/X/vyr-open for the executable A.app/Contents/X/app.
  return executable.parent_path() / "vyr-open";
}

// Starts the restart script, not waited for; it outlives this process in a session of its own.
bool start_restart_script(const UpdateConfig& config, const fs::path& bundle, const fs::path& staging, int log_fd) {
  std::string script = (staging / "restart.sh").string();
  // The script waits for this process unless the configuration names another pid.
  std::string pid = std::to_string(config.watched_pid != 0 ? config.watched_pid : ::getpid());
  std::string b = bundle.string(), s = staging.string();
  // The order the script reads its positional arguments in: pid, target bundle, staging folder.
  std::vector<char*> argv{const_cast<char*>(config.tools.shell.c_str()), script.data(), pid.data(), b.data(),
                          s.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The script's output and errors go to the log file. Descriptors from 3 up are closed, so the
  // script inherits none of this process's other files.
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  int rc = ::posix_spawn(&child, config.tools.shell.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The result only tells whether the shell was started; the script's own exit status is never
  // seen.
  return rc == 0;
}

std::expected<fs::path, UpdateError> stage_new_bundle(const UpdateConfig& config, const fs::path& bundle,
                                                      const fs::path& image, std::string_view version,
                                                      std::string_view identifier) {
  const fs::path name = bundle.filename();
  const fs::path source = image / name;
  // The extracted bundle is verified before anything is created beside the running bundle.
  if (auto r = verify_new_bundle(config, source, version, identifier); !r) return std::unexpected(r.error());
  // The staging folder is made in the running bundle's own parent, so the later renames stay
  // within one file system.
  auto staging = make_unique_dir(bundle.parent_path(), kStagingPrefix);
  if (!staging) return install_failed();
  const fs::path copy = *staging / "new.app";
  if (!run_tool(config.tools.copy, {"-a", source.string(), copy.string()}) ||
      !verify_new_bundle(config, copy, version, identifier)) {
    remove_tree(*staging);
    return install_failed();
  }
  return *staging;
}

}  // namespace

// The script polls the pid once a second with kill -0 and gives up after 120 tries, about two
// minutes, leaving the swapped bundle in place. If the new bundle cannot be opened, it is moved to
// failed.app, previous.app is moved back and opened, and the script exits 1.
std::string restart_script(const InstallTools& t) {
  return "#!/bin/sh\n"
         "pid=\"$1\"; target=\"$2\"; staging=\"$3\"\n"
         "count=0\n"
         "while " + t.kill + " -0 \"$pid\" 2>/dev/null; do\n"
         " count=$((count+1))\n"
         " [ \"$count\" -lt 120 ] || exit 1\n"
         " " + t.sleep + " 1\n"
         "done\n"
         "if ! \"$staging/vyr-open\" \"$target\"; then\n"
         " " + t.move + " \"$target\" \"$staging/failed.app\" || exit 1\n"
         " " + t.move + " \"$staging/previous.app\" \"$target\" || exit 1\n"
         " \"$staging/vyr-open\" \"$target\"\n"
         " exit 1\n"
         "fi\n";
}

std::expected<void, UpdateError> verify_new_bundle(const UpdateConfig& config, const fs::path& bundle,
                                                   std::string_view version, std::string_view identifier) {
  // Checks on the path come first, so a bundle reached through a link or a relative path is
  // refused before its contents are read.
  if (!is_canonical(bundle)) return install_failed();
  std::string_view executable;
  // With the table's distinct identifiers, at most one row matches; no match leaves executable
  // empty.
  for (const auto& row : kIdentifiers) {
    if (row.identifier == identifier) executable = row.executable;
  }
  if (executable.empty()) return install_failed();
  // The signed manifest first: nothing of an unverified bundle is read, since a package whose
  // digest matches the catalogue may still hold anything (a fifo, a link leading elsewhere).
  if (!verify_bundle_signature(bundle, config.signing_keys)) return install_failed();
  // Each key must equal the expected text exactly after trimming; a missing key or an unreadable
  // plist gives none and fails the comparison.
  if (read_plist_key(bundle, "CFBundleIdentifier") != std::optional<std::string>(identifier) ||
      read_plist_key(bundle, "CFBundleShortVersionString") != std::optional<std::string>(version) ||
      read_plist_key(bundle, "CFBundleExecutable") != std::optional<std::string>(executable))
    return install_failed();
  return {};
}

std::expected<void, UpdateError> install_update_package(const UpdateConfig& config, const ReadyPackage& package,
                                                        const UpdateHost& host) {
  // The package file is checked against the catalogue status before anything is extracted.
  if (auto r = verify_package_digest(package.path, package.status); !r) return std::unexpected(r.error());

  std::error_code ec;
  fs::path executable = config.executable.empty() ? fs::read_symlink("/proc/self/exe", ec) : fs::path(config.executable);
  if (ec || executable.empty()) return install_failed();
  // The executable is expected at <bundle>/Contents/<folder>/<name>, so three parent steps reach
  // the bundle; e.g. /opt/A.app/Contents/X/app gives /opt/A.app.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  const fs::path name = bundle.filename();
  // Refuses a root path, a bare name or any bundle whose name does not end in .app.
  if (name.empty() || name == "." || name == ".." || name.extension() != ".app") return install_failed();
  for (const auto& root : config.removable_roots) {
    if (under(bundle, root)) return install_failed();  // never replace a bundle run from removable media
  }
  if (!is_canonical(bundle)) return install_failed();
  // Only a bundle that carries the identifier this build runs as is replaced.
  if (read_plist_key(bundle, "CFBundleIdentifier") != std::optional<std::string>(host.bundle_identifier))
    return install_failed();

  // The image, opened read-only: extracted into a fresh folder that is then made read-only.
  auto image = make_unique_dir(temp_root(config), ".tmp");
  if (!image) return install_failed();
  // -f overwrites and -d names the target folder. Mode 0555 then keeps the image's top folder from
  // being changed while the bundle inside is checked.
  if (!run_tool(config.tools.unsquashfs, {"-no-xattrs", "-f", "-d", image->string(), package.path}) ||
      ::chmod(image->c_str(), 0555) != 0) {
    remove_tree(*image);
    return install_failed();
  }
  auto staging = stage_new_bundle(config, bundle, *image, package.status.latestVersion, host.bundle_identifier);
  // The image is removed whatever the staging result; a leftover image only produces a message.
  if (!remove_tree(*image)) std::fputs("VYR Mail update image could not be detached\n", stderr);
  if (!staging) return std::unexpected(staging.error());
  const fs::path& s = *staging;

  // The opener the script uses, copied before the swap so the script never depends on the bundle.
  if (!run_tool(config.tools.copy, {"-a", open_helper_path(config, executable).string(), (s / "vyr-open").string()})) {
    remove_tree(s);
    return install_failed();
  }

  // Swap step one: the running bundle moves into staging as previous.app. On failure nothing has
  // moved yet, so only the staging folder is removed.
  if (!rename_path(config, bundle, s / "previous.app")) {
    remove_tree(s);
    return install_failed();
  }
  // Swap step two: the verified copy takes the running bundle's path.
  if (!rename_path(config, s / "new.app", bundle)) {
    // The old bundle is in S: remove S only when it is back in place.
    if (rename_path(config, s / "previous.app", bundle)) remove_tree(s);
    return install_failed();
  }

  bool started = false;
  {
    // The e in the mode opens the file close-on-exec (a glibc extension), so spawned tools do not
    // inherit it.
    std::FILE* f = std::fopen((s / "restart.sh").c_str(), "we");
    std::string text = restart_script(config.tools);
    bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && std::fclose(f) != 0) written = false;
    // The log is opened only when the script was written in full. It is closed here after the
    // spawn, since the script holds its own copy as stdout and stderr.
    int log = written ? ::open((s / "restart.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (log >= 0) {
      started = start_restart_script(config, bundle, s, log);
      ::close(log);
    }
  }
  if (!started) {
    // Reverses both renames. The staging folder is removed only when the old bundle is back;
    // otherwise it still holds a bundle.
    if (rename_path(config, bundle, s / "new.app") && rename_path(config, s / "previous.app", bundle)) remove_tree(s);
    return install_failed();
  }
  return {};
}

void clean_after_update(const fs::path& bundle, const fs::path& updates_dir) {
  std::error_code ec;
  std::vector<fs::path> staging;
  // Staging folders are collected first, so nothing is removed while the parent folder is being
  // listed.
  for (fs::directory_iterator it(bundle.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagingPrefix) && it->is_directory(ec)) staging.push_back(it->path());
  }
  if (staging.empty()) return;
  for (const auto& s : staging) remove_tree(s);
  // Every entry of the updates folder is removed, files and folders alike.
  for (fs::directory_iterator it(updates_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    remove_tree(it->path());
  }
}

}  // namespace vyr::update
