// Loads the hostile corpus, sanitized, into a real WebKitGTK view while a loopback HTTP server logs
// every request it receives. Passes (exit 0) when the sanitized pages make no request and run no
// script. A control load of one unsanitized entry must be caught first, proving the probe can see
// both.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostile_corpus.hpp"
#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/remote_images.hpp"

namespace {

// Binds a TCP socket to the loopback address with port 0 so the system picks a free port, then
// reads that port back with getsockname. A background thread accepts connections and records the
// first line of each request. The worker thread appends to requests_ while the GTK main thread
// reads or clears it, so mu_ guards every access.
class LoggingServer {
 public:
  LoggingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, after fd_ and port_ are set, because run reads fd_ straight away.
    thread_ = std::thread([this] { run(); });
  }
  // run checks stop_ at least once per 50 ms poll timeout, so join returns after the current
  // iteration. The listening socket is closed only after the thread has stopped using it.
  ~LoggingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can iterate over it while the worker keeps
  // appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    requests_.clear();
  }

 private:
  // Each pass waits up to 50 ms for a connection so that stop_ is seen promptly. An accepted
  // connection gets up to one second to send data, and only its first read (at most 4095 bytes) is
  // kept, cut at the first CRLF, e.g. "GET /x.png HTTP/1.1". A connection that sends nothing is
  // still logged as "(no request line)", so a bare connect also counts as activity.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd cp{c, POLLIN, 0};
      ssize_t n = poll(&cp, 1, 1000) > 0 ? read(c, buf, sizeof buf - 1) : 0;
      std::string line = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(no request line)");
      line = line.substr(0, line.find("\r\n"));
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(line);
      }
      // The 204 reply has no body and closes the connection, so each request ends at once; sizeof
      // reply - 1 leaves out the terminating NUL.
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// One page to show: html is loaded with base as its base URL, and expect_activity says whether a
// request or a script run must be observed.
struct Load {
  std::string label;
  std::string html;
  std::string base;
  bool expect_activity;  // the control load
};

// Every callback shares this state through one pointer. index names the load in progress, failures
// counts loads whose observed activity differed from what was expected, and local_requests gathers
// the custom-scheme addresses requested during the current load.
struct Probe {
  LoggingServer* server;
  WebKitWebView* view;
  std::vector<Load> loads;
  std::size_t index = 0;
  int failures = 0;
  std::vector<std::string> local_requests;
};

void start_next(Probe* p);

// If evaluation fails with no error object, the marker stays "error". A marker other than
// "undefined", including any error text, counts as script activity, and so does any request the
// server logged. Custom-scheme requests are only printed and do not decide the result. After the
// check, the next load starts.
void on_pwned_checked(GObject* object, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  std::string pwned = "error";
  if (value) {
    char* s = jsc_value_to_string(value);
    pwned = s;
    g_free(s);
    g_object_unref(value);
  } else if (error) {
    pwned = std::string("error: ") + error->message;
    g_error_free(error);
  }
  const Load& l = p->loads[p->index];
  auto requests = p->server->requests();
  bool activity = !requests.empty() || pwned != "undefined";
  std::printf("[%s] network requests: %zu, script marker: %s, custom-scheme requests: %zu\n", l.label.c_str(),
              requests.size(), pwned.c_str(), p->local_requests.size());
  for (const auto& r : requests) std::printf("    %s\n", r.c_str());
  if (activity != l.expect_activity) {
    ++p->failures;
    std::printf("  FAILED: %s\n", l.expect_activity ? "the control load was not detected" : "the sanitized page was active");
  }
  ++p->index;
  start_next(p);
}

// Runs from a one-shot timer; returning G_SOURCE_REMOVE stops it from repeating. The evaluation is
// asynchronous and reports to on_pwned_checked.
gboolean check_after_wait(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  // String() turns a marker that was never set into the text "undefined", which on_pwned_checked
  // treats as quiet.
  webkit_web_view_evaluate_javascript(p->view, "String(window.__pwned)", -1, nullptr, nullptr, nullptr, on_pwned_checked, p);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Time for timers, refreshes, lazy images and fonts to fire.
  g_timeout_add(1500, check_after_wait, data);
}

// Ends the main loop once every load is done. Otherwise it empties both request logs first, so the
// counts hold only this load's traffic. After that the chain runs: load finished, timer,
// check_after_wait, on_pwned_checked, start_next.
void start_next(Probe* p) {
  if (p->index >= p->loads.size()) {
    gtk_main_quit();
    return;
  }
  p->server->clear();
  p->local_requests.clear();
  const Load& l = p->loads[p->index];
  webkit_web_view_load_html(p->view, l.html.c_str(), l.base.c_str());
}

// Answers every vyrprobe: address locally with an empty text/plain body of length 0, after
// recording its URI.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->local_requests.push_back(webkit_uri_scheme_request_get_uri(request));
  GInputStream* empty = g_memory_input_stream_new();
  webkit_uri_scheme_request_finish(request, empty, 0, "text/plain");
  g_object_unref(empty);
}

}  // namespace

// Returns 2 on wrong usage or a corpus under 40 entries; otherwise returns 0 when every load
// behaved as expected and 1 when any did not.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <hostile corpus>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  LoggingServer server;
  std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  // Substituting the server's host and port makes every remote address in the corpus point at the
  // logging server.
  auto corpus = vyr::testing::load_hostile_corpus(argv[1], host_port);
  if (corpus.size() < 40) {
    std::fprintf(stderr, "corpus too small\n");
    return 2;
  }
  std::string origin = "http://" + host_port + "/";

  Probe probe;
  probe.server = &server;
  // Control: the raw first entries must be seen (a script runs and fetches).
  probe.loads.push_back({"control (unsanitized)", corpus[0].html + corpus[1].html, origin, true});
  // Each sanitized entry is wrapped in its own div, and all of them go into one page per output
  // kind, so two loads cover the whole corpus.
  std::string reader, composed;
  for (const auto& e : corpus) {
    reader += "<div>" + vyr::html::sanitize_html(e.html, false).html + "</div>\n";
    composed += "<div>" + vyr::html::block_remote_images(e.html) + "</div>\n";
  }
  // The reader's frame: relative addresses resolve against the application's own scheme.
  probe.loads.push_back({"reader, remote images blocked", reader, "vyrprobe://mail/", false});
  // Composed mail with the loopback server as base: every image is blocked, relative ones too.
  probe.loads.push_back({"composed mail", composed, origin, false});

  // The scheme is registered on the context before the view is created from it and before the
  // first load.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "vyrprobe", on_scheme_request, &probe, nullptr);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(probe.view);
  // Scripts, automatic image loading and media without a user gesture are all enabled, so anything
  // the sanitizer lets through can act and be observed.
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_auto_load_images(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);
  // The signal is connected before start_next, so the first load's finish is caught.
  g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load_changed), &probe);
  start_next(&probe);
  // Returns when start_next calls gtk_main_quit after the last load.
  gtk_main();
  std::printf("%s\n", probe.failures == 0 ? "PASS" : "FAIL");
  return probe.failures == 0 ? 0 : 1;
}
