// Body preparation of HTML newsletters (50 to 500 KB of HTML, 20 KB of CSS) as the reader gets it:
// MIME parse, the sanitized display HTML with its CSS and remote-image steps, and the display text,
// with one HTML parse for both; p50 and p99 per message. Printed beside the same work done step by
// step (parse the message with its text, then sanitize its HTML: two HTML parses), the sanitizer
// alone, gumbo's parse alone (the floor under any gumbo-based sanitizer) and python3-bleach, the
// Debian peer, cleaning the same HTML with the same lists. Fair by: the same HTML files; bleach runs
// as a co-process that times its own cleaning (its engine, not Python's start-up), asked for each
// message right after ours, so the two alternate message by message under the same load; the mean
// size of the cleaned HTML of both is printed beside the times.
//
//   bench_content_body [variants=40] [runs=5] [html-only]
#include <gumbo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "newsletter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50 = 0, p99 = 0;
};

Stats percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
  return s;
}

// python3-bleach as a co-process: a file path in, "<ms> <bytes>" out.
class BleachPeer {
 public:
  BleachPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "python3", VYR_BENCH_DIR "/bleach_peer.py", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~BleachPeer() {
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  BleachPeer(const BleachPeer&) = delete;
  BleachPeer& operator=(const BleachPeer&) = delete;
  // Milliseconds and cleaned bytes; {-1, 0} when the peer failed.
  std::pair<double, std::size_t> clean(const std::string& path) {
    std::fprintf(to_, "%s\n", path.c_str());
    std::fflush(to_);
    double ms = -1;
    std::size_t bytes = 0;
    if (std::fscanf(from_, "%lf %zu", &ms, &bytes) != 2) return {-1, 0};
    return {ms, bytes};
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

template <class F>
double time_ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int variants = argc > 1 ? std::atoi(argv[1]) : 40;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool html_only = argc > 3 && std::string(argv[3]) == "html-only";
  const std::size_t sizes_kb[] = {50, 200, 500};
  const std::size_t css_bytes = 20 * 1024;
  auto dir = std::filesystem::temp_directory_path() / ("vyr-bench-content-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  std::map<std::size_t, Stats> prep, stepwise, sanitize, floor, bleach;
  std::map<std::size_t, double> ours_bytes, bleach_bytes;
  BleachPeer peer;

  for (std::size_t kb : sizes_kb) {
    std::vector<double> t_prep, t_step, t_san, t_floor, t_bleach;
    double sum_ours = 0, sum_bleach = 0;
    for (int v = 0; v < variants; ++v) {
      unsigned seed = static_cast<unsigned>(kb * 1000 + static_cast<std::size_t>(v));
      std::string html = vyr::bench::make_newsletter(kb * 1024, css_bytes, seed);
      // HTML-only mail: its display text comes from the HTML too (the multipart form carries a
      // plain part and needs the HTML for display only).
      std::string eml = html_only ? "From: news@shop.example.com\r\nMIME-Version: 1.0\r\n"
                                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + html
                                  : vyr::bench::make_newsletter_eml(html, seed);
      auto path = dir / ("nl-" + std::to_string(kb) + "-" + std::to_string(v) + ".html");
      std::ofstream(path) << html;
      files.push_back(path.string());
      for (int r = 0; r < reps; ++r) {
        std::size_t sink = 0;
        t_prep.push_back(time_ms([&] {
          auto b = vyr::mime::reader_body(eml, false);
          if (b && b->html) sink += b->html->size();
        }));
        t_step.push_back(time_ms([&] {
          auto m = vyr::mime::parse_message(eml);
          if (m && m->html) sink += vyr::html::sanitize_html(*m->html, false).html.size();
        }));
        std::size_t cleaned = 0;
        t_san.push_back(time_ms([&] { cleaned = vyr::html::sanitize_html(html, false).html.size(); }));
        sink += cleaned;
        sum_ours += static_cast<double>(cleaned);
        auto [b_ms, b_bytes] = peer.clean(path.string());
        if (b_ms < 0) {
          std::fprintf(stderr, "bleach peer failed\n");
          std::filesystem::remove_all(dir);
          return 1;
        }
        t_bleach.push_back(b_ms);
        sum_bleach += static_cast<double>(b_bytes);
        t_floor.push_back(time_ms([&] {
          GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
          gumbo_destroy_output(&kGumboDefaultOptions, out);
        }));
        if (sink == 0) std::fprintf(stderr, "empty result\n");
      }
    }
    prep[kb] = percentiles(t_prep);
    stepwise[kb] = percentiles(t_step);
    sanitize[kb] = percentiles(t_san);
    floor[kb] = percentiles(t_floor);
    bleach[kb] = percentiles(t_bleach);
    ours_bytes[kb] = sum_ours / static_cast<double>(t_san.size());
    bleach_bytes[kb] = sum_bleach / static_cast<double>(t_bleach.size());
  }

  std::filesystem::remove_all(dir);

  std::printf("body preparation per message, %d newsletters x %d runs per size, 20 KB CSS, %s (ms)\n", variants, reps,
              html_only ? "HTML-only mail" : "multipart/alternative mail");
  std::printf("%-8s %22s %22s %22s %22s %22s %10s\n", "HTML", "prepare p50/p99", "step by step p50/p99",
              "sanitize p50/p99", "gumbo parse p50/p99", "bleach p50/p99", "bleach/ours");
  for (std::size_t kb : sizes_kb) {
    auto b = bleach.count(kb) ? bleach[kb] : Stats{};
    char c0[64], c1[64], c2[64], c3[64], c4[64];
    std::snprintf(c0, sizeof c0, "%.2f / %.2f", stepwise[kb].p50, stepwise[kb].p99);
    std::snprintf(c1, sizeof c1, "%.2f / %.2f", prep[kb].p50, prep[kb].p99);
    std::snprintf(c2, sizeof c2, "%.2f / %.2f", sanitize[kb].p50, sanitize[kb].p99);
    std::snprintf(c3, sizeof c3, "%.2f / %.2f", floor[kb].p50, floor[kb].p99);
    std::snprintf(c4, sizeof c4, "%.2f / %.2f", b.p50, b.p99);
    std::printf("%4zu KB  %22s %22s %22s %22s %22s %9.1fx\n", kb, c1, c0, c2, c3, c4,
                b.p50 > 0 ? b.p50 / sanitize[kb].p50 : 0.0);
    std::printf("         cleaned HTML, mean bytes: ours %.0f, bleach %.0f\n", ours_bytes[kb], bleach_bytes[kb]);
  }
  return 0;
}
