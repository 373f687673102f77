// Server faults a real server does not produce, from a scripted cpp-httplib server on
// 127.0.0.1:443: a wrong Content-Range, a whole file answered to a Range request, a redirect, a
// body longer than announced in the catalogue, a body cut off, and error statuses.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/update/update_service.hpp"
#include "tests/app/update/update_servers.hpp"

namespace vyr::update {
namespace {

using namespace testing;

// 262147 bytes, so the halves and ranges used below come to unround sizes.
constexpr std::size_t kSize = 256 * 1024 + 3;

// Honest serves the body and answers a Range request with a correct 206. Each other mode breaks
// one part of that, or of the catalogue answer for Status500.
enum class Mode { Honest, WrongRangeStart, WrongRangeTotal, WholeForRange, Redirect, Overlong, Cut, Status500 };

class FaultServer {
 public:
  FaultServer() {
    // Runs a Python helper from the source tree that writes a CA and a server certificate for
    // api.test and download.test into certs_. The exit status decides ok_, and the server is made
    // from those files.
    std::string support = std::string(VYR_SOURCE_DIR) + "/tests/support";
    std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" + support +
                      "'); from harness_util import make_ca; make_ca('" + certs_.path.string() +
                      "', ['api.test', 'download.test'])\"";
    ok_ = std::system(cmd.c_str()) == 0;
    server_ = std::make_unique<httplib::SSLServer>((certs_.path / "server.pem").c_str(),
                                                   (certs_.path / "server.key").c_str());
    // Bind over the TIME_WAIT sockets an earlier server on the port left behind.
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Under Status500 the catalogue route fails, so the download's own catalogue check fails
    // before any package request (test at 575).
    server_->Get("/api/v1/download/packages", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(m_);
      if (mode_ == Mode::Status500) {
        res.status = 500;
        return;
      }
      res.set_content(catalogue_, "application/json");
    });
    server_->Get("/packages/p.dmg", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    if (!ok_) std::fprintf(stderr, "test CA could not be made\n");
    if (ok_ && !server_->is_valid()) std::fprintf(stderr, "TLS server not valid\n");
    // Binds only when the certificates were made. The listener runs on its own thread, and the
    // loop below waits until it is running so the first request of a test cannot arrive before it.
    ok_ = ok_ && server_->bind_to_port("127.0.0.1", 443);
    if (ok_) thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (ok_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come first, because it makes listen_after_bind return so the thread can be joined.
  ~FaultServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  fs::path ca_file() const { return certs_.path / "ca.pem"; }
  // Locked because the handlers read these fields on the server's threads while the test thread
  // sets them.
  void set(Mode mode, std::string body, std::string catalogue) {
    std::lock_guard l(m_);
    mode_ = mode;
    body_ = std::move(body);
    catalogue_ = std::move(catalogue);
  }
  // Returns a copy of each Range header seen on the package route, with "" for requests that sent
  // none.
  std::vector<std::string> ranges() {
    std::lock_guard l(m_);
    return ranges_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m_);
    std::string range = req.get_header_value("Range");
    // This server answers ranges itself, right or wrong: the library's own range handling is off.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Each package request is recorded, including ones that get a redirect or a 500, which is how
    // the tests count requests.
    ranges_.push_back(range);
    std::size_t from = 0;
    // Only the start of "bytes=N-" is read; "bytes=1000-" gives from = 1000. Without a Range
    // header from stays 0.
    if (range.starts_with("bytes=")) from = std::stoull(range.substr(6));
    const std::string total = std::to_string(body_.size());
    switch (mode_) {
      case Mode::Redirect:
        res.set_redirect("https://download.test/packages/p.dmg");
        return;
      case Mode::Status500:
        res.status = 500;
        return;
      // Both modes ignore any Range and send 200. Overlong adds 10 bytes beyond the size the
      // catalogue announces.
      case Mode::WholeForRange:
      case Mode::Overlong:
        res.status = 200;
        res.set_content(mode_ == Mode::Overlong ? body_ + "0123456789" : body_, "application/octet-stream");
        return;
      case Mode::Cut: {
        // The header announces the whole body; the connection ends halfway.
        std::string half = body_.substr(from, (body_.size() - from) / 2);
        res.set_content_provider(body_.size() - from, "application/octet-stream",
                                 [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // Returning false once half is sent ends the response early, so
                                   // the client sees a body shorter than its Content-Length.
                                   if (offset >= half.size()) return false;
                                   sink.write(half.data() + offset, half.size() - offset);
                                   return true;
                                 });
        return;
      }
      default:
        break;
    }
    if (range.empty()) {
      res.set_content(body_, "application/octet-stream");
      return;
    }
    // WrongRangeStart reports a start one past what was asked, and WrongRangeTotal a total one
    // larger. The bytes sent are the right ones in both cases, so only the header is wrong.
    std::string start = std::to_string(mode_ == Mode::WrongRangeStart ? from + 1 : from);
    std::string size = mode_ == Mode::WrongRangeTotal ? std::to_string(body_.size() + 1) : total;
    res.status = 206;
    // With from = 1000 and an honest mode this sends "bytes 1000-262146/262147" and the last
    // 261147 bytes.
    res.set_header("Content-Range", "bytes " + start + "-" + std::to_string(body_.size() - 1) + "/" + size);
    std::string part = body_.substr(from);
    res.set_content_provider(part.size(), "application/octet-stream",
                             [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               sink.write(part.data() + offset, part.size() - offset);
                               return true;
                             });
  }

  ScratchDir certs_{"vyr-update-certs-"};
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex m_;
  Mode mode_ = Mode::Honest;
  std::string body_, catalogue_;
  std::vector<std::string> ranges_;
};

// Each test gets a new server on port 443 and a new data folder. The package is fixed random
// bytes, and its digest names the update folder.
struct Faults : ::testing::Test {
  FaultServer server;
  ScratchDir data;
  std::string package = random_bytes(kSize, 5);
  std::string sha = sha256_of(package);
  UpdateHost host;
  std::unique_ptr<UpdateService> service;

  void SetUp() override {
    ASSERT_TRUE(server.ok());
    host.current_version = "0.3.0";
    host.bundle_identifier = "com.brovane.mail";
    host.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data.path; };
    service = std::make_unique<UpdateService>(std::make_shared<const UpdateConfig>(loopback_config(server.ca_file())));
  }
  fs::path part() const { return data.path / "updates" / sha / "package.part"; }
  // Serves the body, then runs a check and a download. update_download makes its own catalogue
  // request, so the mode also reaches that check.
  UpdateStatus run(Mode mode) {
    server.set(mode, package,
               catalogue_json({package_json("0.4.0", "https://download.test/packages/p.dmg", sha, kSize)}));
    service->update_check(host);
    return service->update_download(host);
  }
};

TEST_F(Faults, WrongContentRangeKeepsThePartialFile) {
  for (Mode mode : {Mode::WrongRangeStart, Mode::WrongRangeTotal}) {
    // The same 1000-byte prefix is written before each mode, so both attempts ask for
    // "bytes=1000-".
    write_file(part(), package.substr(0, 1000));
    UpdateStatus s = run(mode);
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.errorCode, "invalid_metadata");
    // A wrong Content-Range must not touch the stored prefix; the honest run at 540 then resumes
    // from it.
    EXPECT_TRUE(read_file(part()) == package.substr(0, 1000));
  }
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=1000-", "bytes=1000-"}));
  EXPECT_EQ(run(Mode::Honest).stage, "ready");
  EXPECT_EQ(server.ranges().back(), "bytes=1000-");
}

TEST_F(Faults, WholeFileAnsweredToARangeRestartsFromTheStart) {
  // The 200 answer to "bytes=5000-" must replace these bytes instead of being appended after them.
  write_file(part(), std::string(5000, 'z'));  // bytes that must not survive
  UpdateStatus s = run(Mode::WholeForRange);
  EXPECT_EQ(s.stage, "ready");
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=5000-"}));
  EXPECT_TRUE(read_file(data.path / "updates" / sha / "package.dmg") == package);
}

TEST_F(Faults, RedirectIsNotFollowed) {
  UpdateStatus s = run(Mode::Redirect);
  EXPECT_EQ(s.errorCode, "download_failed");
  // One recorded request means the 3xx answer was not followed to download.test.
  EXPECT_EQ(server.ranges().size(), 1u);
}

TEST_F(Faults, LongerBodyThanAnnouncedLeavesNoPartialFile) {
  UpdateStatus s = run(Mode::Overlong);
  EXPECT_EQ(s.errorCode, "integrity_failed");
  // The extra 10 bytes make the size check fail, and the partial file is deleted rather than kept
  // for resuming.
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Faults, CutBodyKeepsWhatArrivedForTheNextAttempt) {
  UpdateStatus s = run(Mode::Cut);
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.errorCode, "download_failed");
  ASSERT_TRUE(fs::exists(part()));
  const std::size_t kept = fs::file_size(part());
  EXPECT_TRUE(read_file(part()) == package.substr(0, kept));
  EXPECT_EQ(run(Mode::Honest).stage, "ready");
  EXPECT_EQ(server.ranges().back(), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Faults, ErrorStatusesAreTheirCodes) {
  EXPECT_EQ(run(Mode::Status500).errorCode, "check_failed");  // the catalogue answers 500
  UpdateStatus check = service->update_status(host);
  // The failed check leaves no latest version in the status.
  EXPECT_EQ(check.latestVersion, "");
}

}  // namespace
}  // namespace vyr::update
