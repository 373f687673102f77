/*
 * Resolves the Gmail SMTP host over DNS-over-HTTPS and connects to one answer directly.
 * resolve_gmail_smtp_addresses fetches the JSON with curl into a size-capped buffer.
 * read_dns_response validates its shape and keeps A records for the host whose addresses are not
 * excluded, sorted and unique. connect_gmail_direct tries them in order under per-address and
 * total deadlines, returning the first connected socket in blocking mode.
 */
#include "libs/mail-smtp/gmail_dns.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "libs/mail-core/network/https_handle.hpp"
#include "libs/common/json.hpp"

namespace vyr::smtp {
namespace {

MailError resolution_failed() { return MailError::Network(std::string(kGmailResolutionFailed)); }

// Only the answer name is lower-cased, after trailing dots are removed, so an upper-case or
// dot-terminated name still matches.
bool name_matches(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() != kGmailSmtpHost.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = name[i], b = kGmailSmtpHost[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != b) return false;
  }
  return true;
}

// Strict dotted quad: four decimal octets 0-255, 1-3 digits each.
bool parse_ipv4(std::string_view s, Ipv4& out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == start || v > 255) return false;
    out[static_cast<std::size_t>(part++)] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool excluded(const Ipv4& a) {
  // Special-purpose ranges are dropped, e.g. 10.x, 127.x and 169.254.x. Masking with 0xF0 covers
  // 172.16 through 172.31. 192.168.x, three /24 blocks and everything from 224 up are dropped too.
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;
  if (a[0] == 169 && a[1] == 254) return true;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
  if (a[0] == 192 && a[1] == 168) return true;
  if (a[0] == 192 && a[1] == 0 && a[2] == 2) return true;
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return true;
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return true;
  return a[0] >= 224;
}

std::optional<std::uint16_t> as_u16(const json::Value& v) {
  // Only integers from 0 to 65535 are accepted; floats, strings and negatives give none.
  if (!v.is_number_unsigned() && !v.is_number_integer()) return std::nullopt;
  if (v.is_number_integer() && v.get<std::int64_t>() < 0) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

MailResult<std::vector<Ipv4>> read_dns_response(std::string_view body) {
  auto parsed = json::read(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(resolution_failed());
  const json::Value& root = *parsed;
  auto status = root.find("Status");
  auto tc = root.find("TC");
  // Status and TC must both be present and well typed. Their values are checked only after Answer
  // is validated.
  if (status == root.end() || tc == root.end()) return std::unexpected(resolution_failed());
  auto code = as_u16(*status);
  if (!code || !tc->is_boolean()) return std::unexpected(resolution_failed());
  std::vector<Ipv4> out;
  auto answers = root.find("Answer");
  if (answers != root.end()) {
    if (!answers->is_array()) return std::unexpected(resolution_failed());
    for (const auto& a : *answers) {
      if (!a.is_object()) return std::unexpected(resolution_failed());
      auto name = a.find("name");
      auto type = a.find("type");
      auto data = a.find("data");
      if (name == a.end() || type == a.end() || data == a.end() || !name->is_string() || !data->is_string())
        return std::unexpected(resolution_failed());
      auto t = as_u16(*type);
      if (!t) return std::unexpected(resolution_failed());
      // Records of another type or name are skipped, while a record with a missing or mistyped
      // field fails the whole response.
      if (*t != 1 || !name_matches(name->get_ref<const std::string&>())) continue;
      Ipv4 ip;
      if (!parse_ipv4(data->get_ref<const std::string&>(), ip) || excluded(ip)) continue;
      out.push_back(ip);
    }
  }
  // A non-zero status or a truncated answer fails even when addresses were found.
  if (*code != 0 || tc->get<bool>()) return std::unexpected(resolution_failed());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::unexpected(resolution_failed());
  return out;
}

namespace {

struct BodySink {
  std::string body;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  // Returning less than len makes curl abort with a write error. too_large tells this case apart
  // from network failures.
  if (sink->body.size() + len > kDohBodyLimit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

MailResult<std::vector<Ipv4>> resolve_gmail_smtp_addresses(const DohOptions& options) {
  net::CurlHandle h = net::new_https_handle();
  if (!h) return std::unexpected(resolution_failed());
  std::string url = options.origin + "/resolve?name=" + std::string(kGmailSmtpHost) +
                    "&type=A&edns_client_subnet=0.0.0.0%2F0";
  BodySink sink;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kDohRequestLimit).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (curl_easy_perform(c) != CURLE_OK || sink.too_large) return std::unexpected(resolution_failed());
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A completed transfer with a non-2xx status still fails.
  if (status < 200 || status > 299) return std::unexpected(resolution_failed());
  return read_dns_response(sink.body);
}

MailResult<net::Socket> connect_gmail_direct(const std::vector<Ipv4>& addresses, std::uint16_t port,
                                             const DirectConnectBudget& budget) {
  using clock = std::chrono::steady_clock;
  // One overall deadline is fixed up front. Each address gets min(per_address, time left): with 3
  // s per address and 1 s left, only 1 s.
  const auto end_all = clock::now() + budget.total;
  for (const auto& ip : addresses) {
    if (clock::now() >= end_all) return std::unexpected(MailError::Network("Gmail SMTP direct connection timeout"));
    net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // EINPROGRESS is the normal non-blocking reply; any other error moves on to the next address.
    if (rc != 0 && errno != EINPROGRESS) continue;
    if (rc != 0) {
      const auto end_one = std::min(clock::now() + budget.per_address, end_all);
      bool done = false;
      while (!done) {
        auto now = clock::now();
        if (now >= end_one) break;
        pollfd p{s.fd(), POLLOUT, 0};
        // Adding 1 rounds up, so poll never spins with a zero timeout in the last sub-millisecond.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end_one - now).count()) + 1;
        int pr = ::poll(&p, 1, left);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        // Once the socket is writable, SO_ERROR holds the connect result.
        if (err != 0) break;
        done = true;
      }
      if (!done) {
        if (clock::now() >= end_all) return std::unexpected(MailError::Network("Gmail SMTP direct connection timeout"));
        continue;
      }
    }
    int fl = ::fcntl(s.fd(), F_GETFL, 0);
    ::fcntl(s.fd(), F_SETFL, fl & ~O_NONBLOCK);
    return s;
  }
  // Reached when every address failed or the list was empty.
  return std::unexpected(MailError::Network("Gmail SMTP direct connection failed"));
}

}  // namespace vyr::smtp
