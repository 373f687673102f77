#include "app/commands/account_commands.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "app/commands/account_common.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-imap/mail_network.hpp"
#include "libs/mail-smtp/smtp_connect.hpp"

namespace vyr::commands {
namespace {

using Clock = std::chrono::steady_clock;

// The stop switch of one check, shared by its task and the workers of its two sides. A stop shuts
// the side's open connection, so a worker waiting for a silent server returns at once instead of
// at its time-out.
class CheckStop {
 public:
  CheckStop() = default;
  CheckStop(const CheckStop&) = delete;
  CheckStop& operator=(const CheckStop&) = delete;
  ~CheckStop() { release(); }

  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // A connected socket of the running side, shut at once if the check is or gets stopped. A
  // duplicate is kept, so a stop never reaches a descriptor number the process has reused since.
  void watch(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    std::lock_guard lk(mu_);
    sockets_.push_back(copy);
    if (stopped_) ::shutdown(copy, SHUT_RDWR);
  }
  // The side has ended and closed its connection: the duplicates go too, so the server sees the
  // close now rather than when the whole check ends.
  void release() {
    std::lock_guard lk(mu_);
    for (int fd : sockets_) ::close(fd);
    sockets_.clear();
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> sockets_;
};

// The running checks that have a name, for account_check_cancel.
struct RunningChecks {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<CheckStop>, std::less<>> by_id;
};
RunningChecks& running_checks() {
  static RunningChecks* r = new RunningChecks();  // never destroyed: workers may outlive main
  return *r;
}

// Lists a check under its name while it runs. A name belongs to one running check at a time: a
// second check under it is not listed (taken() is true), since one cancel could then stop only
// one of the two and the other could no longer be reached.
class CheckRegistration {
 public:
  CheckRegistration(std::string id, const std::shared_ptr<CheckStop>& stop) : id_(std::move(id)), stop_(stop) {
    if (id_.empty()) return;
    auto& r = running_checks();
    std::lock_guard lk(r.mu);
    auto [it, fresh] = r.by_id.try_emplace(id_, stop);
    if (fresh) return;
    if (it->second.expired()) {
      it->second = stop;
    } else {
      taken_ = true;
    }
  }
  CheckRegistration(const CheckRegistration&) = delete;
  CheckRegistration& operator=(const CheckRegistration&) = delete;
  ~CheckRegistration() {
    if (id_.empty() || taken_) return;
    auto& r = running_checks();
    std::lock_guard lk(r.mu);
    auto it = r.by_id.find(id_);
    if (it != r.by_id.end() && it->second.lock() == stop_.lock()) r.by_id.erase(it);
  }

  bool taken() const { return taken_; }

 private:
  std::string id_;
  std::weak_ptr<CheckStop> stop_;
  bool taken_ = false;
};

// The process's IMAP route and connect, with each connected socket watched by the check.
class WatchedNetwork final : public imap::NetworkAccess {
 public:
  explicit WatchedNetwork(std::shared_ptr<CheckStop> stop) : stop_(std::move(stop)) {}
  MailResult<imap::RouteInfo> current_route(bool use_proxy) override { return inner_.current_route(use_proxy); }
  std::uint64_t route_generation() override { return inner_.route_generation(); }
  std::expected<std::unique_ptr<imap::SocketStream>, imap::IoError> connect_tcp(const imap::RouteInfo& route,
                                                                                const std::string& host,
                                                                                std::uint16_t port) override {
    if (stop_->stopped()) return std::unexpected(imap::IoError{"check cancelled", false});
    auto s = inner_.connect_tcp(route, host, port);
    if (s && *s) stop_->watch((*s)->fd());
    return s;
  }

 private:
  imap::MailNetworkAccess inner_;
  std::shared_ptr<CheckStop> stop_;
};

MailError cancelled() { return MailError::Cancelled(); }

// The configuration and password checks both commands share; nothing is contacted before them.
std::expected<std::string, CommandResponse> checked_password(const AccountConfig& cfg, const std::string& password) {
  if (auto v = validate_account_config(cfg); !v) return std::unexpected(CommandResponse::failure(v.error()));
  if (has_control_break(cfg.email) || has_control_break(cfg.imap_host) || has_control_break(cfg.smtp_host))
    return std::unexpected(detail::fail("INVALID_ARGUMENT", "邮箱/主机包含非法字符"));
  auto normalized = normalize_gmail_app_password(cfg.auth_method, password);
  if (!normalized) return std::unexpected(detail::fail_mail(normalized.error()));
  return std::move(*normalized);
}

// A login on a pool of its own, discarded with its session when the worker ends. Outer
// expected: the worker's own failure text.
asio::awaitable<std::expected<MailResult<void>, std::string>> imap_side(const AccountConfig& cfg,
                                                                       const std::string& password,
                                                                       std::shared_ptr<CheckStop> stop) {
  std::string failure;
  try {
    // Named before the await: g++ 12 mishandles lambda temporaries inside co_await expressions.
    std::function<MailResult<void>()> job = [cfg, password, stop]() -> MailResult<void> {
      MailResult<void> login;
      {
        imap::ImapPool pool(std::make_shared<WatchedNetwork>(stop));
        login = pool.login_password(cfg, cfg.email, password);
      }
      stop->release();
      if (stop->stopped()) return std::unexpected(cancelled());
      return login;
    };
    MailResult<void> login = co_await Runtime::shared().blocking(std::move(job));
    co_return std::expected<MailResult<void>, std::string>(std::in_place, std::move(login));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "task panicked";
  }
  co_return std::unexpected(failure);
}

MailResult<void> smtp_side_blocking(const AccountConfig& cfg, const std::string& password, Clock::time_point deadline,
                                    CheckStop& stop) {
  const auto timeout = [] { return MailError::Network("SMTP authentication timeout"); };
  smtp::ConnectOptions options;
  options.deadline = deadline;
  options.on_socket = [&stop](int fd) { stop.watch(fd); };
  auto conn = smtp::smtp_connect_blocking(cfg.email, password, cfg, options);
  if (stop.stopped()) return std::unexpected(cancelled());
  if (!conn) {
    if (Clock::now() >= deadline) return std::unexpected(timeout());
    return std::unexpected(conn.error());
  }
  conn->transport().set_deadline(deadline);
  auto noop = conn->noop();
  const bool out_of_time = !noop && Clock::now() >= deadline;
  // QUIT is a courtesy: its outcome is ignored and it may not hold the answer up for long.
  conn->transport().set_deadline(std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  (void)conn->quit();
  if (out_of_time) return std::unexpected(timeout());
  if (!noop) return std::unexpected(MailError::Network("SMTP NOOP failed"));
  return {};
}

asio::awaitable<MailResult<void>> smtp_side(const AccountConfig& cfg, const std::string& password,
                                            std::chrono::milliseconds limit, std::shared_ptr<CheckStop> stop) {
  // Not a coroutine: the job, with its own copies, is made before anything is awaited.
  const auto deadline = Clock::now() + limit;
  return run_blocking_job<void>(Runtime::shared(), [cfg, password, deadline, stop] {
    auto r = smtp_side_blocking(cfg, password, deadline, *stop);
    stop->release();
    return r;
  });
}

json::Ordered side_json(std::string_view tag, const MailResult<void>& r) {
  if (r) return nullptr;
  AppError e = app_error_from_mail(r.error());
  detail::log_code(tag, e.code);
  return json::Ordered{{"code", e.code}, {"message", e.message}};
}

}  // namespace

asio::awaitable<CommandResponse> account_check(AccountConfig cfg, std::string password, AccountCheckOptions options) {
  auto secret = checked_password(cfg, password);
  if (!secret) co_return secret.error();
  password.clear();

  auto stop = std::make_shared<CheckStop>();
  CheckRegistration listed(options.check_id, stop);
  if (listed.taken()) co_return detail::fail("INVALID_ARGUMENT", "同一编号的连接测试正在进行");
  json::Ordered data = json::Ordered::object();
  auto imap = co_await imap_side(cfg, *secret, stop);
  if (stop->stopped()) co_return detail::fail_mail(cancelled());
  if (imap) {
    data["imap"] = side_json("[account_check] IMAP", *imap);
  } else {
    data["imap"] = json::Ordered{{"code", "INTERNAL"}, {"message", "join: " + imap.error()}};
  }
  // The SMTP side runs whatever the IMAP side answered.
  auto smtp = co_await smtp_side(cfg, *secret, options.smtp_limit, stop);
  if (stop->stopped()) co_return detail::fail_mail(cancelled());
  data["smtp"] = side_json("[account_check] SMTP", smtp);
  co_return CommandResponse::success(std::move(data));
}

bool account_check_cancel(std::string_view check_id) {
  std::shared_ptr<CheckStop> stop;
  {
    auto& r = running_checks();
    std::lock_guard lk(r.mu);
    auto it = r.by_id.find(check_id);
    if (it == r.by_id.end()) return false;
    stop = it->second.lock();
  }
  if (!stop) return false;
  stop->stop();
  return true;
}

asio::awaitable<CommandResponse> test_account(AccountConfig cfg, std::string password) {
  auto secret = checked_password(cfg, password);
  if (!secret) co_return secret.error();
  password.clear();
  auto imap = co_await imap_side(cfg, *secret, std::make_shared<CheckStop>());
  if (!imap) co_return detail::fail("INTERNAL", "join: " + imap.error());
  if (!*imap) {
    AppError e = app_error_from_mail(imap->error());
    detail::log_code("[test_account] IMAP", e.code);
    co_return CommandResponse::failure(std::move(e));
  }
  co_return CommandResponse::success(true);
}

}  // namespace vyr::commands
