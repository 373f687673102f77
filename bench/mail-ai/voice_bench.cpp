// Voice capture and dictation costs:
//  - the data callback per 10 ms buffer at 48 kHz stereo 32-bit float (480 frames), which runs on the
//    audio system's real-time thread: median and p99 over 20,000 buffers;
//  - from finish to the upload's first byte at the service for a 30 s recording (the capture keeps
//    its 20 s bound: 640,000 bytes of PCM, 853,336 bytes of base64): median and p99 of 30 runs
//    against a loopback listener that stamps the first byte it receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mail-ai/voice/dictation.hpp"
#include "tests/mail-ai/voice/fake_audio.hpp"

using namespace vyr;
using namespace vyr::voice;
using Clock_ = std::chrono::steady_clock;

namespace {

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(v.size() * 0.99)) - 1)]};
}

void callback_cost() {
  std::vector<float> buffer(480 * 2);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.4f * std::sin(static_cast<float>(i) * 0.05f);
  std::vector<double> us;
  std::shared_ptr<CaptureState> state;
  DataCallback cb;
  for (int i = 0; i < 20000; ++i) {
    if (i % 1000 == 0) {  // a fresh state every 10 s of audio, so no buffer hits the 20 s bound
      state = make_capture_state(48000);
      cb = capture_input_callback(state, SampleFormat::F32, 2);
    }
    const auto t0 = Clock_::now();
    cb(buffer.data(), buffer.size());
    us.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
  }
  auto f = figures(us);
  std::printf("capture callback, 480 frames 48 kHz stereo f32   median %7.2f us   p99 %7.2f us   (limit 50 us)\n", f.median,
              f.p99);
}

// A loopback HTTP listener: stamps the arrival of each request's first byte, reads the request
// whole and answers a transcript.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Clock_::time_point first_byte() const { return Clock_::time_point(Clock_::duration(first_.load())); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[65536];
      bool stamped = false;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!stamped) {
          first_.store(Clock_::now().time_since_epoch().count());
          stamped = true;
        }
        req.append(buf, static_cast<std::size_t>(n));
        auto head_end = req.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        std::size_t body = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        if (req.size() >= head_end + 4 + body) {
          const std::string reply = R"({"data":{"text":"ok"}})";
          std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply.size()) + "\r\n\r\n" + reply;
          ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          req.clear();
          stamped = false;
        }
      }
      ::close(c);
    }
  }
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Clock_::rep> first_{0};
  std::thread thread_;
};

void finish_to_first_byte() {
  Listener listener;
  ai::HostState host;
  *host.session()->lock().guard = ai::AccountSession{"a1", "r1", "dev", "u-1", "a@example.com"};
  auto account = std::make_shared<ai::AccountContext>();
  auto transport = ai::make_http_transport({}, {std::chrono::milliseconds(1), 1});
  account->origin = listener.origin();
  account->transport = transport;
  auto audio = std::make_shared<testing::FakeAudio>();
  VoiceService voice(VoiceDeps{listener.origin(), transport, account, host.session(), host.control(),
                               std::make_shared<std::mutex>(), audio});
  std::vector<float> second(96000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * std::sin(static_cast<float>(i) * 0.02f);
  std::vector<double> ms;
  for (int run = 0; run < 30; ++run) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5f" + std::to_string(1000 + run);
    if (auto s = voice.start(id, {"terms.v1"}); !s) {
      std::printf("start failed: %s\n", s.error().code.c_str());
      return;
    }
    for (int s = 0; s < 30; ++s) audio->deliver(second.data(), second.size());  // 30 s of audio
    const auto t0 = Clock_::now();
    auto text = voice.finish(id);
    if (!text) {
      std::printf("finish failed: %s\n", text.error().code.c_str());
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(listener.first_byte() - t0).count());
  }
  auto f = figures(ms);
  std::printf("finish -> upload first byte, 30 s recording       median %7.2f ms   p99 %7.2f ms   (limit 20 ms)\n",
              f.median, f.p99);
}

}  // namespace

int main() {
  callback_cost();
  finish_to_first_byte();
}
