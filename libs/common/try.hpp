// Early return of the error of a std::expected, the one error-propagation idiom of the code base.
//
//   VYR_TRY(expr);
//     `expr` is a std::expected<T, E> (any T, void included), evaluated once. When it holds an
//     error, the enclosing function returns std::unexpected(<that error, moved>); otherwise the
//     value is discarded and execution goes on. A single statement (safe under an unbraced `if`).
//
//   VYR_TRY_ASSIGN(target, expr);
//     `expr` is a std::expected<T, E> with T not void, evaluated once. When it holds an error, the
//     enclosing function returns std::unexpected(<that error, moved>); otherwise the statement
//     `target = <the value, moved>;` runs. `target` is either an existing lvalue (a variable, a
//     member, an element: move-assigned) or a declaration (`auto name`, `const T& name`: initialised
//     from the moved value, never copied). On failure `target` is not touched. A single statement.
//
// The enclosing function returns a std::expected<U, F> (or anything constructible from
// std::unexpected<E>) with F constructible from E; it must not be a coroutine. VYR_TRY_ASSIGN is a
// statement expression (a GCC and Clang extension), which lets one form serve both declarations
// and assignments.
#pragma once

#include <expected>
#include <utility>

#define VYR_TRY(expr)                                                       \
  do {                                                                      \
    auto vyr_try_r_ = (expr);                                               \
    if (!vyr_try_r_) return std::unexpected(std::move(vyr_try_r_.error())); \
  } while (0)

#define VYR_TRY_ASSIGN(target, expr)                                        \
  target = ({                                                               \
    auto vyr_try_r_ = (expr);                                               \
    if (!vyr_try_r_) return std::unexpected(std::move(vyr_try_r_.error())); \
    std::move(*vyr_try_r_);                                                 \
  })
