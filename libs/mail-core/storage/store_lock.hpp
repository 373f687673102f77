// The store connection under its marked mutex, and the one way to run a step with it.
//
// Store operations take no lock themselves: callers hold this mutex around their use of the
// connection. A marked mutex (an earlier holder failed half-way) is not used further; the step is
// not run and the caller answers an error instead.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

using StoreMutex = MarkedMutex<Connection>;

// The usual answer of a marked store mutex.
inline MailError store_lock_error() { return MailError::Internal("storage lock"); }
// The answer of the sending and composing steps.
inline MailError store_busy_error() { return MailError::Internal("Storage busy"); }
// The answer of the commands that tell the user to retry.
inline constexpr std::string_view kStoreBusyText = "内部存储忙，请重试";
inline AppError store_busy_app_error() { return AppError{"INTERNAL", std::string(kStoreBusyText)}; }

// Runs `step(connection)` under the mutex and returns its result (a MailResult); a marked mutex
// answers `marked_error` without running it. The mutex is released on return, so a step never
// spans an await.
template <class Step>
auto with_store(StoreMutex& store, Step&& step, MailError marked_error = store_lock_error()) {
  return store.with_lock(std::forward<Step>(step),
                         [&marked_error] { return std::unexpected(std::move(marked_error)); });
}

// with_store for a command that answers an AppError: the step's MailError as app_error_from_mail
// gives it; a marked mutex answers `marked_error` (by default the retry text).
template <class Step>
auto with_store_for_command(StoreMutex& store, Step&& step, AppError marked_error = store_busy_app_error()) {
  using Result = std::invoke_result_t<Step&, Connection&>;
  using Value = typename Result::value_type;
  return store.with_lock(
      [&](Connection& conn) -> std::expected<Value, AppError> {
        Result r = step(conn);
        if (!r) return std::unexpected(app_error_from_mail(r.error()));
        if constexpr (std::is_void_v<Value>) return {};
        else return std::move(*r);
      },
      [&marked_error] { return std::unexpected(std::move(marked_error)); });
}

}  // namespace vyr::store
