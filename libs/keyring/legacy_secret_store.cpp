/*
 * Implements KeychainStore's get, set and remove on libsecret's Secret Service over D-Bus. Each
 * call first checks that a session bus exists, then runs the blocking libsecret work on its own
 * thread, bounded by timeout_. Items are matched by their service and account attributes under one
 * schema. get treats a missing or unreachable service, and a timeout, as no value, while set and
 * remove report those cases as errors carrying a step name and a status code. set clears matching
 * items before storing, so the new item replaces earlier ones.
 */
#include "libs/keyring/legacy_secret_store.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "libs/keyring/utf8.hpp"

namespace vyr::keyring {
namespace {

// The macOS-compatible status reported for an item that would need the user's approval.
constexpr int kStatusInteractionNotAllowed = -25308;

const SecretSchema* schema() {
  // Built once as a function-local static. SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on
  // the two attributes alone, without comparing the schema name.
  static const SecretSchema s = {
      "com.brovane.mail.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

CredentialError step_error(const char* step, int status) {
  // The status can be a GIO error code, a D-Bus error code or the macOS-style constant, so the
  // number alone does not say which domain it came from.
  return {std::string(step) + " 失败：SecItem 状态码 " + std::to_string(status)};
}

// A session bus is only used when one is named or sits at the standard place; this keeps GLib from
// trying to launch one (which could pop up or hang).
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A non-empty address is accepted without probing it; only the fallback path is checked on disk.
  if (addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st;
  // The socket must exist and be a socket; a regular file at XDG_RUNTIME_DIR/bus counts as no bus.
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool unreachable(const GError* e) {
  if (!e) return false;
  // These codes mean the store could not be reached; lookup turns them into "no value" rather than
  // an error.
  if (e->domain == G_IO_ERROR)
    return e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_TIMED_OUT || e->code == G_IO_ERROR_CLOSED ||
           e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED ||
           e->code == G_IO_ERROR_DBUS_ERROR || e->code == G_IO_ERROR_FAILED;
  if (e->domain == G_DBUS_ERROR)
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_TIMEOUT || e->code == G_DBUS_ERROR_TIMED_OUT ||
           e->code == G_DBUS_ERROR_DISCONNECTED || e->code == G_DBUS_ERROR_NO_SERVER ||
           e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_FAILED ||
           e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_UNKNOWN_METHOD;
  return false;
}

template <class R>
struct Job {
  // The mutex and condition variable guard done and result, which the worker sets and the caller
  // waits on.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<R> result;
  // Each job has its own cancellable. It is released when the last shared owner goes, which may be
  // the detached worker.
  GCancellable* cancellable = g_cancellable_new();
  ~Job() { g_object_unref(cancellable); }
};

// Runs `work` on a thread of its own; after `timeout` the work is cancelled and `on_timeout` answered.
template <class R>
R run_bounded(std::chrono::milliseconds timeout, std::function<R(GCancellable*)> work, R on_timeout) {
  // The job is held through shared_ptr because the worker thread may outlive this call after a
  // timeout.
  auto job = std::make_shared<Job<R>>();
  std::thread t([job, work = std::move(work)] {
    R r = work(job->cancellable);
    std::lock_guard g(job->m);
    job->result = std::move(r);
    job->done = true;
    job->cv.notify_all();
  });
  std::unique_lock lk(job->m);
  // The predicate guards against spurious wakeups; wait_for returns false only if done is still
  // false when the timeout ends.
  if (!job->cv.wait_for(lk, timeout, [&] { return job->done; })) {
    g_cancellable_cancel(job->cancellable);
    lk.unlock();
    t.detach();  // cancelled calls return promptly; the shared job outlives this frame
    return on_timeout;
  }
  lk.unlock();
  t.join();
  // Reached only after join, so result has been set by the worker.
  return std::move(*job->result);
}

GHashTable* attributes(const std::string& service, const std::string& account) {
  // The table owns its copied keys and values and frees them with g_free; each caller must unref
  // it.
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(a, g_strdup("account"), g_strdup(account.c_str()));
  return a;
}

using GetResult = CredentialResult<std::optional<std::string>>;

GetResult lookup(const std::string& service, const std::string& account, GCancellable* cancel) {
  GError* err = nullptr;
  // If the service cannot be opened, for any reason, the answer is "nothing" rather than an error.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err);
  if (!svc) {
    g_clear_error(&err);
    return std::optional<std::string>{};  // no service reachable: nothing
  }
  GHashTable* attrs = attributes(service, account);
  // No SECRET_SEARCH_UNLOCK: a locked item is reported, never unlocked with a prompt.
  GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_LOAD_SECRETS, cancel, &err);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  if (err) {
    bool gone = unreachable(err);
    // The code is copied before g_clear_error frees the error.
    int code = err->code;
    g_clear_error(&err);
    if (gone) return std::optional<std::string>{};
    return std::unexpected(step_error("读取钥匙串", code));
  }
  if (!items) return std::optional<std::string>{};
  // Only the first matching item is read; any other matches are ignored.
  SecretItem* item = SECRET_ITEM(items->data);
  GetResult result = std::optional<std::string>{};
  if (secret_item_get_locked(item)) {
    result = std::unexpected(step_error("读取钥匙串", kStatusInteractionNotAllowed));
  } else if (SecretValue* value = secret_item_get_secret(item)) {
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // A null data pointer yields an empty string instead of building from null.
    std::string bytes(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    if (!is_valid_utf8(bytes)) {
      result = std::unexpected(CredentialError{"钥匙串条目不是合法 UTF-8"});
    } else {
      result = std::optional<std::string>{std::move(bytes)};
    }
  } else {
    // An unlocked item whose secret did not load is reported with the same status as a locked one.
    result = std::unexpected(step_error("读取钥匙串", kStatusInteractionNotAllowed));
  }
  // The list and its item references are freed only after the item has been used.
  g_list_free_full(items, g_object_unref);
  return result;
}

CredentialResult<void> clear(const std::string& service, const std::string& account, const char* step,
                             GCancellable* cancel) {
  GError* err = nullptr;
  GHashTable* attrs = attributes(service, account);
  // Clearing when nothing matches is not treated as an error here; only a set GError fails the
  // step.
  secret_password_clearv_sync(schema(), attrs, cancel, &err);
  g_hash_table_unref(attrs);
  if (err) {
    int code = err->code;
    g_clear_error(&err);
    return std::unexpected(step_error(step, code));
  }
  return {};
}

}  // namespace

CredentialResult<std::optional<std::string>> KeychainStore::get(std::string_view service, std::string_view account) {
  // Without a bus, get reports no value, as it does on timeout, while set and remove fail.
  if (!session_bus_present()) return std::optional<std::string>{};
  std::string s(service), a(account);
  return run_bounded<GetResult>(
      timeout_, [s, a](GCancellable* c) { return lookup(s, a, c); }, GetResult{std::optional<std::string>{}});
}

CredentialResult<void> KeychainStore::set(std::string_view service, std::string_view account, std::string_view value) {
  if (!session_bus_present()) return std::unexpected(step_error("写入钥匙串", G_DBUS_ERROR_SERVICE_UNKNOWN));
  std::string s(service), a(account), v(value);
  return run_bounded<CredentialResult<void>>(
      timeout_,
      [s, a, v](GCancellable* c) -> CredentialResult<void> {
        // If clearing old items fails, nothing is stored and that error is returned.
        if (auto r = clear(s, a, "清理旧钥匙串条目", c); !r) return r;
        GError* err = nullptr;
        GHashTable* attrs = attributes(s, a);
        SecretValue* sv = secret_value_new(v.data(), static_cast<gssize>(v.size()), "text/plain");
        // A null service uses libsecret's default service. The item label is the service and
        // account joined by a space.
        secret_service_store_sync(nullptr, schema(), attrs, SECRET_COLLECTION_DEFAULT, (s + " " + a).c_str(), sv, c, &err);
        secret_value_unref(sv);
        g_hash_table_unref(attrs);
        if (err) {
          int code = err->code;
          g_clear_error(&err);
          return std::unexpected(step_error("写入钥匙串", code));
        }
        return {};
      },
      std::unexpected(step_error("写入钥匙串", G_IO_ERROR_TIMED_OUT)));
}

CredentialResult<void> KeychainStore::remove(std::string_view service, std::string_view account) {
  if (!session_bus_present()) return std::unexpected(step_error("删除钥匙串条目", G_DBUS_ERROR_SERVICE_UNKNOWN));
  std::string s(service), a(account);
  return run_bounded<CredentialResult<void>>(
      timeout_, [s, a](GCancellable* c) { return clear(s, a, "删除钥匙串条目", c); },
      std::unexpected(step_error("删除钥匙串条目", G_IO_ERROR_TIMED_OUT)));
}

}  // namespace vyr::keyring
