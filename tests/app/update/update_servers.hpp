// What the updater's network tests share: nginx on 127.0.0.1:443 serving a scratch folder (started
// once per test program), an updater configuration that reaches it under the build's host names,
// catalogue documents, and scratch folders.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/update/update_config.hpp"
#include "libs/common/json.hpp"
#include "libs/common/sha256.hpp"
#include "tests/support/net/helper_process.hpp"

namespace vyr::update::testing {

namespace fs = std::filesystem;

inline constexpr const char* kApiHost = "api.test";
inline constexpr const char* kDownloadHost = "download.test";
inline constexpr const char* kStagingHost = "api-staging.test";

// A folder removed with its contents when the object goes.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& prefix = "vyr-update-") {
    std::string t = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    path = fs::canonical(::mkdtemp(t.data()));
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string sha256_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// nginx serving `root()`, shared by every test of the program.
class Nginx {
 public:
  static Nginx& get() {
    static Nginx instance;
    return instance;
  }
  bool ready() const { return server_->ready(); }
  const fs::path& root() const { return root_.path; }
  fs::path ca_file() const { return fs::path(server_->extra()) / "ca.pem"; }
  // The access log's lines so far.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(fs::path(server_->extra()) / "access.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The log once it holds at least `n` lines (nginx writes a line after its answer is sent), and a
  // moment longer, so that a line that should not be there has had its chance to appear.
  std::vector<std::string> log_with(std::size_t n) const {
    for (int i = 0; i < 400 && log().size() < n; ++i) usleep(5000);
    usleep(30000);
    return log();
  }

 private:
  Nginx()
      : server_(std::make_unique<vyr::testing::HelperProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(VYR_SOURCE_DIR) + "/tests/support/nginx_server.py", root_.path.string(),
            kApiHost, kDownloadHost, kStagingHost})) {}
  ScratchDir root_{"vyr-update-root-"};
  std::unique_ptr<vyr::testing::HelperProcess> server_;
};

// The configuration of a stable build whose three hosts are the loopback server.
inline UpdateConfig loopback_config(const fs::path& ca_file) {
  UpdateConfig c;
  c.api_host = kApiHost;
  c.download_host = kDownloadHost;
  c.test_api_host = kStagingHost;
  c.ca_file = ca_file.string();
  for (const char* h : {kApiHost, kDownloadHost, kStagingHost}) c.resolve.push_back(std::string(h) + ":443:127.0.0.1");
  c.check_timeout = std::chrono::milliseconds(5000);
  c.download_request_timeout = std::chrono::milliseconds(20000);
  return c;
}

// One catalogue package as JSON, every key set to a matching value of the stable build.
inline json::Ordered package_json(std::string_view version, std::string_view url, std::string_view sha256,
                                  std::uint64_t size) {
  json::Ordered p = json::Ordered::object();
  p["appKey"] = "vyr-mail";
  p["platform"] = "linux-x86_64";
  p["channel"] = "stable";
  p["environment"] = "production";
  p["bundleId"] = "com.brovane.mail";
  p["productVersion"] = version;
  p["fileUrl"] = url;
  p["sha256Hash"] = sha256;
  p["releaseNotes"] = json::Ordered::array({"修复若干问题", "Faster search"});
  p["fileSize"] = size;
  return p;
}

inline std::string catalogue_json(const std::vector<json::Ordered>& packages) {
  json::Ordered doc = {{"data", {{"packages", packages}}}};
  return json::write(doc);
}

}  // namespace vyr::update::testing
