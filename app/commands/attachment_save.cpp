#include "app/commands/attachment_save.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/envelopes.hpp"

namespace vyr::commands {
namespace {

// Creates or truncates the file (mode 0666 less the process's umask) and writes all of `content`.
// The error is the operating system's description.
std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::string attachment_save_name(std::string_view filename) {
  auto cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

asio::awaitable<std::expected<CommandResponse, std::string>> mail_attachment_save(AppState& state, AppHandle& app,
                                                                                  std::string message_id,
                                                                                  std::string filename) {
  using R = std::expected<CommandResponse, std::string>;
  if (message_id.empty() || filename.empty())
    co_return R(CommandResponse::failure({"INVALID_ARGUMENT", "message_id/filename 不能为空"}));
  const std::string name = attachment_save_name(filename);

  // A marked store answers the retry text, other failures their own.
  auto read = state.store.with_lock(
      [&](store::Connection& conn) -> std::expected<std::optional<store::Bytes>, AppError> {
        auto r = store::get_message_raw(conn, message_id);
        if (!r) return std::unexpected(app_error_from_mail(r.error()));
        return std::move(*r);
      },
      [] { return std::unexpected(store::store_busy_app_error()); });
  if (!read) co_return R(CommandResponse::failure(read.error()));
  std::optional<store::Bytes> raw = std::move(*read);
  if (!raw) co_return R(CommandResponse::failure({"NOT_FOUND", "邮件不存在或未下载正文"}));

  auto found = mime::find_attachment(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), name);
  raw.reset();
  if (!found) co_return R(CommandResponse::failure({"NOT_FOUND", "附件不存在或已被解析丢弃"}));

  // The jobs are named locals: g++ 12 destroys a temporary closure awaited inside a try block twice.
  std::expected<std::optional<std::filesystem::path>, std::string> chosen = std::nullopt;
  auto ask = [&app, name] { return app.save_file_dialog(name); };
  try {
    chosen = co_await Runtime::shared().blocking(std::move(ask));
  } catch (const std::exception& e) {
    co_return R(std::unexpected(std::string("join: ") + e.what()));
  }
  if (!chosen) co_return R(std::unexpected("save dialog path: " + chosen.error()));
  if (!*chosen) co_return R(CommandResponse::success(nullptr));
  // The blocking job owns what it writes: it runs to completion even if this task goes away.
  auto path = std::make_shared<const std::filesystem::path>(std::move(**chosen));
  auto content = std::make_shared<const std::string>(std::move(*found));

  std::expected<void, std::string> written;
  auto write = [path, content] { return write_file(*path, *content); };
  try {
    written = co_await Runtime::shared().blocking(std::move(write));
  } catch (const std::exception& e) {
    co_return R(std::unexpected(std::string("join: ") + e.what()));
  }
  if (!written) co_return R(CommandResponse::failure({"IO_ERROR", "写入失败：" + written.error()}));
  co_return R(CommandResponse::success(utf8::replace_invalid(path->string())));
}

}  // namespace vyr::commands
