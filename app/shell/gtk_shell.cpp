// GTK3 + WebKitGTK implementation of the desktop shell.
//
// Threads: GTK and WebKit are touched only on the main thread. Work arriving from other threads
// (replies of asynchronous commands, events, focus and dialog requests) is queued to the main loop
// with g_idle_add, which keeps it in arrival order.
#include "app/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "app/shell/libnotify_notifier.hpp"
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/call_answer.hpp"
#include "app/shell/ipc_message.hpp"
#include "app/shell/ipc_script.hpp"
#include "app/shell/startup_trace.hpp"

namespace vyr::shell {
namespace {

// The script message handler the injected bridge posts to; its signal is connected with this name
// as detail.
constexpr const char* kHandlerName = "vyrIpc";

void post_to_main(std::function<void()> fn) {
  // The callable is boxed on the heap; the idle source runs it once (G_SOURCE_REMOVE) and its
  // destroy notifier frees the box.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// 24 random bytes written as 48 lowercase hex characters, two per byte, high nibble first. Without
// randomness the process aborts rather than run with a guessable token.
std::string random_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::fputs("[shell] no randomness for the IPC token\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool is_app_url(std::string_view uri) {
  return uri.starts_with("vyr://localhost/") || uri == "vyr://localhost";
}

class GtkShell final : public AppHandle {
 public:
  // The shell is constructed on the thread that later runs the GTK loop; main_thread_ records it,
  // and every on_main_thread() test depends on that.
  explicit GtkShell(ShellOptions opts) : opts_(std::move(opts)), token_(random_token()) {
    for (const auto& a : opts_.args) {
      if (a == "--automation") automation_ = true;
    }
    script_ = kIpcBridgeScript;
    auto at = script_.find("@TOKEN@");
    script_.replace(at, 7, token_);
    at = script_.find("@AUTOMATION@");
    script_.replace(at, 12, automation_ ? "true" : "false");
    // The hash is taken after both placeholders are replaced, so it covers the exact text the view
    // injects and the policy admits.
    std::string hash = csp_script_hash(script_);
    csp_ = content_security_policy(std::span<const std::string>(&hash, 1));
  }

  int run();

  // AppHandle
  void emit(std::string_view event, std::string payload_json) override {
    // Always queued, even from the main thread, so that events keep their order with replies and
    // other posted work.
    post_to_main([this, ev = std::string(event), p = std::move(payload_json)] { deliver_event(ev, p); });
  }
  // Ids start at 1 and only grow, under mu_, so an id is never reused within the process.
  std::uint64_t listen(std::string event, EventCallback cb) override {
    std::lock_guard lk(mu_);
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(cb)));
    return id;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard lk(mu_);
    listeners_.erase(id);
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return default_app_data_dir(); }
  void focus_main_window() override {
    if (on_main_thread()) {
      focus_now();
    } else {
      post_to_main([this] { focus_now(); });
    }
  }
  std::optional<bool> main_window_has_focus() override;
  std::expected<std::optional<std::filesystem::path>, std::string> save_file_dialog(std::string name) override;
  std::expected<void, std::string> open_url(std::string url) override;
  void notify(std::string title, std::string body) override;
  void set_window_icon(std::span<const unsigned char> rgba) override {
    // Exactly 4096 bytes are needed for a 32 x 32 RGBA pixbuf with 128-byte rows; any other size
    // is ignored. The default icon covers windows created later, and the current window is set
    // directly.
    if (rgba.size() != 32 * 32 * 4) return;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(pb);
    if (window_ != nullptr) gtk_window_set_icon(window_, pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  // The loop ends with status 0 once it has run the request (the only code asked for).
  bool request_exit(int) override {
    // Before run() has created the application there is no loop to end.
    if (app_ == nullptr) return false;
    post_to_main([app = app_] { g_application_quit(G_APPLICATION(app)); });
    return true;
  }

 private:
  static void on_startup(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->startup(); }
  static void on_activate(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->ensure_window(); }
  static void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer self) {
    static_cast<GtkShell*>(self)->open_links(files, n);
  }

  void startup();
  void ensure_window();
  WebKitWebView* create_window();
  void open_links(GFile** files, gint n);
  void focus_now();
  void deliver_event(const std::string& event, const std::string& payload);
  void settle_call(const std::string& id, const Answer& answer);
  void serve(WebKitURISchemeRequest* req);
  void serve_inline_part(WebKitURISchemeRequest* req);
  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void plugin_call(const PluginCall& call, const std::string& args, WebKitScriptMessageReply* reply, JSCContext* ctx);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  // ShellOptions carries the command handler, the setup hook, the inline-part lookup and the
  // application context (configuration, assets, icon).
  ShellOptions opts_;
  // 48 hex characters, put into the bridge script; parse_ipc_message checks messages against it.
  std::string token_;
  std::string script_;
  std::string csp_;
  bool automation_ = false;
  std::thread::id main_thread_ = std::this_thread::get_id();

  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool setup_done_ = false;

  // Guards listeners_ and next_listener_ only; GTK state is kept safe by staying on the main
  // thread.
  std::mutex mu_;
  std::map<std::uint64_t, std::pair<std::string, EventCallback>> listeners_;
  std::uint64_t next_listener_ = 1;
};

// A resolved answer goes back as a script string holding the JSON text; a rejection becomes the
// script error's message.
void reply_text(WebKitScriptMessageReply* reply, JSCContext* ctx, bool resolved, const std::string& text) {
  if (resolved) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
}

void GtkShell::startup() {
  startup_mark("gtk-startup");
  std::string data_dir;
  if (auto d = default_app_data_dir()) data_dir = d->string();
  // The page's own storage (local storage among it) lives under the application data directory.
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (data_dir + "/webview/data").c_str(), "base-cache-directory",
      (data_dir + "/webview/cache").c_str(), nullptr);
  // The context takes its own reference to the data manager, so the local one is released at once.
  context_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serve(req); }, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  // Secure and CORS-enabled: the page's own scheme counts as a secure origin, and its fetches to
  // itself are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAssetScheme).c_str());
  // The body frame's inline images (cid: addresses) come from the message being read.
  webkit_web_context_register_uri_scheme(
      context_, "cid",
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serve_inline_part(req); }, this,
      nullptr);
  // cid: is only marked secure; it is not CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "cid");

  // Automation is allowed only with "--automation"; the driver's session then gets its views
  // through create-web-view.
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "vyr-mail");
                       webkit_application_info_set_version(info, 0, 3, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          auto* sh = static_cast<GtkShell*>(s);
                                          sh->ensure_window();
                                          // The view is what the driver controls. It stays null
                                          // when ensure_window only marked the request.
                                          return sh->view_;
                                        }),
                                        self);
                     }),
                     this);
    // The driver ends the process; closing the window must not.
    g_application_hold(G_APPLICATION(app_));
  }
  // Initialised before the setup hook, so setup can already send notifications.
  notify_init(std::string(kProductName).c_str());

  if (opts_.setup) {
    auto r = opts_.setup(*this);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::fflush(stderr);
      // _Exit skips exit handlers and stdio flushing, hence the explicit flush. Status 101 marks a
      // failed setup.
      std::_Exit(101);
    }
  }
  // Set only after the hook returns; on_message refuses commands until then, though permitted
  // plugin operations answer earlier.
  setup_done_ = true;
  startup_mark("setup");
}

void GtkShell::ensure_window() {
  if (window_ != nullptr) {
    // A second activation, such as another launch forwarded to this instance, brings the existing
    // window forward.
    if (!automation_) focus_now();
    return;
  }
  // Under automation the driver asks for the view (create-web-view) so that it is created
  // controlled by automation.
  if (automation_ && view_ == nullptr && !g_object_get_data(G_OBJECT(app_), "driver-asked")) {
    // The first activation under automation only sets this flag and makes no window. A later call,
    // from create-web-view, finds the flag and creates the window under the driver's control.
    g_object_set_data(G_OBJECT(app_), "driver-asked", GINT_TO_POINTER(1));
    return;
  }
  create_window();
}

WebKitWebView* GtkShell::create_window() {
  const WindowConfig& wc = opts_.context.config.window;
  ucm_ = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so mail content in inner frames never
  // gets the bridge or its token.
  WebKitUserScript* us = webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, us);
  webkit_user_script_unref(us);
  // Registered in the default script world; replies go through script-message-with-reply-received,
  // connected just below.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandlerName, nullptr);
  g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                  gpointer self) -> gboolean { return static_cast<GtkShell*>(self)->on_message(v, r); }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  // Script cannot open windows by itself; developer tools exist only under automation.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, automation_);
  // The page is drawn without GL compositing: where GL is software only (no GPU, a virtual
  // display) setting it up kept the window white for seconds after the page had painted, and the
  // page gains nothing from it. Under automation the default stays: the driver's screenshots wait
  // for a composited frame and never get one without it.
  if (!automation_) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The view shares the context with its schemes, the content manager with the bridge, and these
  // settings; it is marked controlled by automation only in that mode.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm_,
                                       "settings", settings, "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean { return static_cast<GtkShell*>(self)->decide_policy(d, t); }),
                   this);
  // New windows are refused: the page opens links through the opener command.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  GtkWidget* win = gtk_application_window_new(app_);
  window_ = GTK_WINDOW(win);
  gtk_window_set_title(window_, std::string(wc.title).c_str());
  // The window fits the screen's work area: a default taller than the screen would cut off the
  // status bar.
  int width = wc.width, height = wc.height;
  // The primary monitor is preferred, else the first. For example, a configured 1280 x 900 on a
  // 1366 x 728 work area becomes 1280 x 728; a zero-sized area leaves that dimension as
  // configured.
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0) width = std::min(width, area.width);
      if (area.height > 0) height = std::min(height, area.height);
    }
  }
  gtk_window_set_default_size(window_, width, height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  // The configured minimum size; the work-area clamp above does not lower it.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, wc.resizable);
  if (wc.hidden_title) {
    // The page draws the title area with its own window buttons and drag area, which drive the
    // window through the window operations below: the window has no title bar of its own, neither
    // GTK's nor the window manager's.
    gtk_window_set_decorated(window_, FALSE);
  }
  // The same 4096-byte check as set_window_icon; any other size leaves the window without this
  // icon.
  const auto icon = opts_.context.default_icon_rgba;
  if (icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(window_, pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }
  // A page-side close destroys the window widget.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   win);
  // Clearing both pointers on destroy makes later event deliveries, settled calls and window
  // operations do nothing instead of touching a freed widget.
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* sh = static_cast<GtkShell*>(self);
                     sh->window_ = nullptr;
                     sh->view_ = nullptr;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
  // The page loads from the application origin, so is_app_url accepts it for IPC and navigation.
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + std::string(wc.url)).c_str());
  if (std::getenv("VYR_STARTUP_TRACE") != nullptr) {
    // Each time the view is drawn into the window (the bench takes the first after the page painted).
    g_signal_connect_after(view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                             // One counter shared by every draw, capped at 400 marks; returning
                             // FALSE lets drawing go on.
                             static int marks = 0;
                             if (marks++ < 400) startup_mark("draw");
                             return FALSE;
                           }),
                           nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_COMMITTED) startup_mark("page-committed");
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       startup_mark("page-loaded");
                       // The workspace (or the onboarding card) is in the document and the frame that
                       // shows it has been drawn (the task after that frame's animation callbacks).
                       webkit_web_view_call_async_javascript_function(
                           view,
                           "let readyAt = -1; await new Promise((done) => { const ready = () => document.querySelector('.titlebar') &&"
                           " document.querySelector('.statusbar, .onboarding__card'); const tick = () => ready() ?"
                           " (readyAt = performance.now(), requestAnimationFrame(() => { const c = new MessageChannel();"
                           " c.port1.onmessage = done; c.port2.postMessage(0); })) : setTimeout(tick, 2); tick(); });"
                           " const n = performance.getEntriesByType('navigation')[0] || {};"
                           " const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? -1;"
                           " return JSON.stringify({now: performance.now(), response: n.responseEnd ?? -1,"
                           " main: at('vyr-main'), dcl: n.domContentLoadedEventEnd ?? -1,"
                           " fcp: at('first-contentful-paint'), load: at('vyr-load'), data: at('vyr-loaded'), ready: readyAt});",
                           -1, nullptr, nullptr, nullptr, nullptr,
                           +[](GObject* view, GAsyncResult* res, gpointer) {
                             startup_mark("painted");
                             // The page's own times, placed on the same clock: "painted" is its now.
                             JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                                 WEBKIT_WEB_VIEW(view), res, nullptr);
                             if (v == nullptr) return;
                             gchar* text = jsc_value_to_string(v);
                             // Parsed without exceptions; text that is not JSON, or JSON that is
                             // not an object, gives no page marks.
                             auto page = nlohmann::json::parse(text ? text : "", nullptr, false);
                             g_free(text);
                             g_object_unref(v);
                             if (!page.is_object()) return;
                             const double now = page.value("now", 0.0);
                             for (const char* name : {"response", "main", "dcl", "fcp", "load", "data", "ready"}) {
                               const double t = page.value(name, -1.0);
                               // Page times are milliseconds on the page's clock. With now 850 and
                               // fcp 300, "page-fcp" is placed 550 ms before "painted"; negative
                               // times mean the entry was absent.
                               if (t >= 0) startup_mark_before((std::string("page-") + name).c_str(), now - t);
                             }
                           },
                           nullptr);
                     }),
                     nullptr);
  }
  gtk_widget_show_all(win);
  gtk_window_present(window_);
  startup_mark("window");
  return view_;
}

// Only URIs starting with the application's own scheme and a colon are kept; other files passed to
// the application are dropped.
void GtkShell::open_links(GFile** files, gint n) {
  nlohmann::json urls = nlohmann::json::array();
  for (gint i = 0; i < n; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri != nullptr && g_str_has_prefix(uri, (std::string(kUrlScheme) + ":").c_str())) urls.push_back(uri);
    g_free(uri);
  }
  // A deep link opens the window if none exists, except under automation, where the driver creates
  // it.
  if (window_ == nullptr && !automation_) create_window();
  // Delivered directly, as the open signal runs on the main loop; native listeners (the deep-link
  // handler of setup) and the page both receive it.
  if (!urls.empty()) deliver_event("deep-link://new-url", urls.dump());
}

void GtkShell::focus_now() {
  if (window_ == nullptr) return;
  // Deiconify and show come before present, so a minimized or hidden window also comes back.
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

std::optional<bool> GtkShell::main_window_has_focus() {
  // No window gives nullopt rather than false.
  auto ask = [this]() -> std::optional<bool> {
    if (window_ == nullptr) return std::nullopt;
    return gtk_window_is_active(window_) != FALSE;
  };
  if (on_main_thread()) return ask();
  // A background task asks: the answer comes from the main loop, which may be busy; a late answer
  // counts as no answer rather than holding the caller.
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto future = answer->get_future();
  post_to_main([ask, answer] { answer->set_value(ask()); });
  // Unlike the save dialog, this waits at most 500 ms; a busy loop yields nullopt.
  if (future.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void GtkShell::deliver_event(const std::string& event, const std::string& payload) {
  if (view_ != nullptr) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
    // Event name and payload travel as the function's arguments e and p, never spliced into script
    // text. The page is skipped silently when its bridge object is missing.
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__VYR_IPC__) window.__VYR_IPC__.__dispatch(e, p);", -1, g_variant_builder_end(&b),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // The matching callbacks are copied under the lock and called after it is released, so a
  // callback may call listen or unlisten without deadlocking.
  std::vector<EventCallback> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : listeners_) {
      if (l.first == event) targets.push_back(l.second);
    }
  }
  for (auto& cb : targets) cb(payload);
}

void GtkShell::serve(WebKitURISchemeRequest* req) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(req);
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  // Any other host of the asset scheme fails as not found.
  if (!is_app_url(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // The empty path and "/" both serve index.html.
  if (path.empty() || path == "/") path = "/index.html";
  auto body = opts_.context.assets.load(path);
  if (!body) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  auto size = static_cast<gint64>(body->size());
  // Assets are binary (images): copied by length, never as C strings.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  // A type with parameters such as "text/html; charset=utf-8" goes to WebKit without them
  // ("text/html"), while the Content-Type header keeps the full value.
  std::string mime(mime_type_for_path(path));
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(resp, mime.substr(0, semi).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  // Every asset carries the policy built from the bridge script's hash.
  soup_message_headers_append(h, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void GtkShell::serve_inline_part(WebKitURISchemeRequest* req) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string content_id;
  // "cid:" is matched case-insensitively and the rest percent-decoded; anything else leaves the id
  // empty, which answers not found without a lookup.
  if (uri.size() > 4 && g_ascii_strncasecmp(uri.c_str(), "cid:", 4) == 0) {
    if (gchar* id = g_uri_unescape_string(uri.c_str() + 4, nullptr)) {
      content_id = id;
      g_free(id);
    }
  }
  // Reading the store may wait for its lock: the lookup runs off the main thread and the answer is
  // handed back to it.
  g_object_ref(req);
  // The request is referenced before the thread starts and released on the main loop after it is
  // finished. The thread captures this, which stays valid because the shell is never deleted.
  std::thread([this, req, content_id = std::move(content_id)] {
    std::optional<InlinePart> part;
    if (!content_id.empty() && opts_.inline_part) part = opts_.inline_part(content_id);
    // This local Answer carries the request and the part to the main loop; it is unrelated to
    // shell::Answer.
    struct Answer {
      WebKitURISchemeRequest* req;
      std::optional<InlinePart> part;
    };
    // With the default context owned by the main loop, the callback is queued there, so WebKit is
    // only touched on the main thread.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Answer> a(static_cast<Answer*>(data));
          if (!a->part) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such part");
            webkit_uri_scheme_request_finish_error(a->req, e);
            g_error_free(e);
          } else {
            // The part's bytes move into a heap string that the GBytes owns and frees, so they are
            // not copied again.
            auto* bytes_owner = new std::string(std::move(a->part->bytes));
            GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                       +[](gpointer p) { delete static_cast<std::string*>(p); },
                                                       bytes_owner);
            const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
            g_object_unref(stream);
            webkit_uri_scheme_response_set_status(resp, 200, "OK");
            webkit_uri_scheme_response_set_content_type(resp, a->part->mime.c_str());
            // Mail content is data, never a document that runs: no sniffing, no scripts.
            SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(h, "Content-Type", a->part->mime.c_str());
            soup_message_headers_append(h, "Content-Security-Policy", "default-src 'none'; sandbox");
            soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
            webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
            webkit_uri_scheme_request_finish_with_response(a->req, resp);
            g_object_unref(resp);
          }
          g_object_unref(a->req);
          return G_SOURCE_REMOVE;
        },
        new Answer{req, std::move(part)});
  }).detach();
}

// Any other decision type (responses, for example) returns FALSE and keeps WebKit's default.
gboolean GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Only about:blank and about:srcdoc may load outside the application's origin, so frames can
    // hold generated or srcdoc content but nothing from another address.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* r = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(r);
    // The page and its frames stay on the application's origin; inline frames may show srcdoc.
    if (!is_app_url(uri) && uri != "about:blank" && uri != "about:srcdoc") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The page never moves by a link or a form: such a move to one of its own addresses comes from
    // content in a frame (a mail's relative link) and would show an application page there.
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    // Navigation to an application address is ignored when it comes from a link click or a form
    // submission or resubmission.
    if (is_app_url(uri) && (kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                            kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(value);
  // Only string messages are accepted; the bridge sends its message as JSON text.
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The message must come from the application's own page.
  const gchar* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // The sender is judged by the URI of the top-level page: a message is refused when no page is
  // loaded or when that page is not on the application origin.
  if (page == nullptr || !is_app_url(page)) {
    webkit_script_message_reply_return_error_message(reply, "IPC refused outside the application page");
    return TRUE;
  }
  // parse_ipc_message checks the message against token_ and yields its id, command and arguments,
  // or an error that becomes the rejection text.
  auto msg = parse_ipc_message(text, token_);
  if (!msg) {
    webkit_script_message_reply_return_error_message(reply, msg.error().c_str());
    return TRUE;
  }
  // Plugin calls are answered here and now, before the readiness check, so permitted window and
  // app operations work even while setup runs.
  PluginCall pc = split_plugin_call(msg->cmd);
  if (!pc.facility.empty()) {
    plugin_call(pc, msg->args_json, reply, ctx);
    return TRUE;
  }
  if (!setup_done_ || !opts_.handler) {
    webkit_script_message_reply_return_error_message(reply, "application not ready");
    return TRUE;
  }
  // Answered exactly once: the first call of the reply function wins, later ones are dropped; a
  // call whose every reply function is dropped unanswered is rejected, so the page never hangs.
  // The message's reply and its script context are used only before this handler returns (see
  // call_answer.hpp): an answer that comes later reaches the page by the call's id.
  auto answer = std::make_shared<CallAnswer>([this, id = msg->id](Answer a) {
    // The call's id is captured so the late answer, settled on the main loop, finds the page's
    // waiting call.
    post_to_main([this, id, a = std::move(a)] { settle_call(id, a); });
  });
  struct Unanswered {
    explicit Unanswered(std::shared_ptr<CallAnswer> a) : answer(std::move(a)) {}
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;
    // Runs when the last copy of the reply function is gone. After an earlier answer, give returns
    // false and this rejection is dropped.
    ~Unanswered() { answer->give(Answer{false, "command ended without an answer"}); }
    std::shared_ptr<CallAnswer> answer;
  };
  {
    // The guard is shared by this scope and the reply function. If the handler drops the reply at
    // once, leaving the scope gives the rejection before close_handler, so it is answered
    // immediately.
    auto guard = std::make_shared<Unanswered>(answer);
    opts_.handler(InvokeRequest{msg->cmd, msg->args_json},
                  [guard](bool resolved, std::string text) { guard->answer->give(Answer{resolved, std::move(text)}); });
  }
  // An answer given during the handler is returned as the message's reply; otherwise null is
  // returned and the answer arrives later through settle_call.
  if (auto now = answer->close_handler()) {
    reply_text(reply, ctx, now->resolved, now->text);
  } else {
    // The answer follows; the page's bridge waits for it by the call's id.
    JSCValue* later = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, later);
    g_object_unref(later);
  }
  return TRUE;
}

void GtkShell::settle_call(const std::string& id, const Answer& answer) {
  // A settle that comes after the window has gone is dropped.
  if (view_ == nullptr) return;  // the page went with its calls
  // GVariant strings must be UTF-8; a reply is JSON text, so this only guards against a fault.
  gchar* text = g_utf8_make_valid(answer.text.data(), static_cast<gssize>(answer.text.size()));
  // The id, the outcome as 1 or 0, and the text go to the page as arguments i, o and t.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "i", g_variant_new_string(id.c_str()));
  g_variant_builder_add(&b, "{sv}", "o", g_variant_new_int32(answer.resolved ? 1 : 0));
  g_variant_builder_add(&b, "{sv}", "t", g_variant_new_string(text));
  g_free(text);
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__VYR_IPC__) window.__VYR_IPC__.__settle(i, o === 1, t);", -1, g_variant_builder_end(&b),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::plugin_call(const PluginCall& call, const std::string& args, WebKitScriptMessageReply* reply,
                           JSCContext* ctx) {
  const AppConfig& cfg = opts_.context.config;
  // The grant is checked against the configured window label before any work, so a refused
  // operation has no effect.
  if (!grant_allows(cfg, cfg.window.label, call.facility, call.operation)) {
    std::string m = call.facility + "." + call.operation + " not allowed. Permissions associated with this command: none";
    webkit_script_message_reply_return_error_message(reply, m.c_str());
    return;
  }
  // Operations without a value of their own (emit, minimize, close, dragging) reply with JSON
  // null.
  std::string result = "null";
  if (call.facility == "event") {
    if (call.operation == "emit" || call.operation == "emit_to") {
      auto ev = read_event_emit(args);
      if (!ev) {
        webkit_script_message_reply_return_error_message(reply, ev.error().c_str());
        return;
      }
      // Emit is queued like any other event, so it reaches native listeners and the page after the
      // reply.
      emit(ev->event, ev->payload_json);
    }
    // listen and unlisten are kept by the page's bridge; the grant check above is what matters.
  } else if (call.facility == "window" && window_ != nullptr) {
    if (call.operation == "minimize") {
      gtk_window_iconify(window_);
    } else if (call.operation == "toggle_maximize" || call.operation == "drag_region_toggle_maximize") {
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_); else gtk_window_maximize(window_);
    } else if (call.operation == "close") {
      gtk_window_close(window_);
    } else if (call.operation == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (ptr != nullptr) {
        gint x = 0, y = 0;
        // The pointer position is read in root coordinates, and the move is started as by the
        // first button, as a title-bar drag would.
        gdk_device_get_position(ptr, nullptr, &x, &y);
        gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
      }
    } else if (call.operation == "is_maximized") {
      result = gtk_window_is_maximized(window_) ? "true" : "false";
    } else if (call.operation == "title") {
      result = nlohmann::json(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "").dump();
    } else if (call.operation == "inner_size") {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      result = nlohmann::json{{"width", w}, {"height", h}}.dump();
    } else {
      webkit_script_message_reply_return_error_message(reply, "window operation not supported");
      return;
    }
  } else if (call.facility == "app") {
    // An unknown app operation still resolves, with null.
    if (call.operation == "name") result = nlohmann::json(std::string(cfg.product_name)).dump();
    else if (call.operation == "version") result = nlohmann::json(std::string(cfg.version)).dump();
    else if (call.operation == "identifier") result = nlohmann::json(std::string(cfg.identifier)).dump();
  } else {
    webkit_script_message_reply_return_error_message(reply, "operation not supported");
    return;
  }
  // Replies travel as JSON text, like command replies.
  reply_text(reply, ctx, true, result);
}

std::expected<std::optional<std::filesystem::path>, std::string> GtkShell::save_file_dialog(std::string name) {
  auto run_dialog = [this, name]() -> std::optional<std::filesystem::path> {
    // Under automation a test can answer through the environment: an empty value cancels, anything
    // else is the chosen path. No error is produced here; a cancel is an empty optional.
    if (const char* answer = automation_ ? std::getenv("VYR_TEST_SAVE_DIALOG_ANSWER") : nullptr) {
      if (answer[0] == '\0') return std::nullopt;  // the test answerer cancels
      return std::filesystem::path(answer);
    }
    // A native chooser that is modal over the window and asks before overwriting; run blocks in
    // its own loop until answered.
    GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
                                                          nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    std::optional<std::filesystem::path> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      if (f != nullptr) out = std::filesystem::path(f);
      g_free(f);
    }
    g_object_unref(d);
    return out;
  };
  if (on_main_thread()) return run_dialog();
  auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto fut = promise->get_future();
  // Off the main thread the caller waits, without a time limit, for the dialog to be answered.
  post_to_main([promise, run_dialog] { promise->set_value(run_dialog()); });
  return fut.get();
}

std::expected<void, std::string> GtkShell::open_url(std::string url) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto fut = promise->get_future();
  auto work = [promise, url] {
    GError* err = nullptr;
    // One argument to the desktop's handler; no shell ever sees the URL.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      // A failed launch gives GLib's message, or "cannot open" when there is none.
      std::string m = err ? err->message : "cannot open";
      if (err) g_error_free(err);
      promise->set_value(std::unexpected(m));
      return;
    }
    promise->set_value({});
  };
  // On the main thread the launch runs inline; posting it and then waiting on the future there
  // would never finish.
  if (on_main_thread()) {
    work();
  } else {
    post_to_main(work);
  }
  return fut.get();
}

void GtkShell::notify(std::string title, std::string body) {
  post_to_main([title, body] {
    // Created once, on the first notification, on the main thread where every later notification
    // also runs.
    static LibnotifyNotifier notifier{std::string(kProductName)};
    notifier.show(title, body);
  });
}

int GtkShell::run() {
  startup_mark("shell");
  auto make_app = [this](GApplicationFlags flags) {
    // Each creation connects the same three signals, so the fallback application behaves like the
    // first.
    app_ = gtk_application_new(std::string(opts_.context.config.identifier).c_str(), flags);
    g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  };
  make_app(G_APPLICATION_HANDLES_OPEN);
  GError* err = nullptr;
  // When another instance already owns the identifier, registration makes this one remote, and
  // g_application_run hands its activation or deep links to that instance.
  if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
    // No session bus: run as a lone instance rather than not at all.
    std::fprintf(stderr, "[shell] single-instance registration unavailable: %s\n", err ? err->message : "");
    if (err) g_error_free(err);
    g_object_unref(app_);
    make_app(GApplicationFlags(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
  }

  // A termination request ends the loop normally, so the web view's storage is written out.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // G_SOURCE_CONTINUE keeps the handler installed, so a repeated signal asks again.
    g_unix_signal_add(sig, +[](gpointer app) -> gboolean {
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    }, app_);
  }

  // Only the program name and deep links reach GApplication; other arguments are not options.
  std::vector<std::string> kept{"vyr-mail"};
  // Other arguments, "--automation" among them, are read from opts_ instead.
  for (const auto& a : opts_.args) {
    if (a.starts_with(std::string(kUrlScheme) + ":")) kept.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  // kept owns the strings argv points to and stays alive for the whole run.
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(kept.size()), argv.data());
  return status;
}

}  // namespace

int run_shell(ShellOptions options) {
  auto* shell = new GtkShell(std::move(options));  // lives until the process ends
  // Signal handlers, scheme handlers and posted tasks hold this raw pointer, so the shell must
  // never be deleted.
  return shell->run();
}

}  // namespace vyr::shell
