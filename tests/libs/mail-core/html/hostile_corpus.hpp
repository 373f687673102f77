// The hostile-HTML corpus shared by the regression test and the browser-engine probe.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyr::testing {

struct HostileEntry {
  std::string name;
  std::string html;
};

// Reads fixtures/hostile.html.txt: entries start with a line "#### name"; "{{O}}" stands for the
// origin of the logging server and "{{HP}}" for its host and port.
inline std::vector<HostileEntry> load_hostile_corpus(const std::string& path, const std::string& host_port) {
  std::ifstream in(path);
  std::vector<HostileEntry> out;
  std::string line;
  auto subst = [&](std::string s) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{{O}}", "http://" + host_port},
                            std::pair<std::string, std::string>{"{{HP}}", host_port}}) {
      for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    }
    return s;
  };
  while (std::getline(in, line)) {
    if (line.rfind("#### ", 0) == 0) {
      out.push_back({line.substr(5), {}});
    } else if (!out.empty()) {
      out.back().html += subst(line) + "\n";
    }
  }
  return out;
}

}  // namespace vyr::testing
