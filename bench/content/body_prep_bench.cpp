// Body preparation of HTML newsletters (50 to 500 KB of HTML, 20 KB of CSS) as the reader gets it:
// MIME parse, the sanitized display HTML with its CSS and remote-image steps, and the display text,
// with one HTML parse for both; p50 and p99 per message. Printed beside the same work done step by
// step (parse the message with its text, then sanitize its HTML: two HTML parses), the sanitizer
// alone, gumbo's parse alone (the floor under any gumbo-based sanitizer) and python3-bleach, the
// Debian peer, cleaning the same HTML with the same lists.
//
//   bench_content_body [variants=40] [runs=5] [html-only]
#include <gumbo.h>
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
  std::map<std::size_t, Stats> prep, stepwise, sanitize, floor;

  for (std::size_t kb : sizes_kb) {
    std::vector<double> t_prep, t_step, t_san, t_floor;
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
        t_san.push_back(time_ms([&] { sink += vyr::html::sanitize_html(html, false).html.size(); }));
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
  }

  // The peer, on the same HTML files, in the same run.
  std::map<std::size_t, Stats> bleach;
  std::string cmd = "/usr/bin/python3 " + std::string(VYR_BENCH_DIR) + "/bleach_peer.py";
  for (const auto& f : files) cmd += " " + f;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::size_t kb;
    double p50, p99;
    while (std::fscanf(p, "%zu %lf %lf", &kb, &p50, &p99) == 3) bleach[kb] = {p50, p99};
    pclose(p);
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
  }
  return 0;
}
