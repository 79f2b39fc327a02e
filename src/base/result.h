#pragma once
// Result<T>: a value or an Error. Functions without a value return base::Error.

#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use base::Error for results without a value");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Sentinel> && !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {       // NOLINT
    BASE_CHECK(std::get<1>(v_));                                             // never a nil error
  }
  Result(const Sentinel& s) : Result(Error(s)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & {
    BASE_CHECK(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    BASE_CHECK(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    BASE_CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error, or a nil Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  bool is_error() const { return !ok(); }
  T release_value() && { return std::get<0>(std::move(v_)); }
  Error release_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// A value that stands even when `error` is set: what could be had, and why the rest could not (a
// version list with one CLI unreachable, a launch state the page shows beside the failure). Where
// an error means there is no value, use Result<T>.
template <class T>
struct Partial {
  T value{};
  Error error;
};

}  // namespace base

// TRY(expr): yields the value of a Result, or returns its error from the enclosing function.
// TRY_WRAP(expr, context): the same, wrapping the error with `context` (evaluated on failure only).
// Both work on base::Error too (yielding nothing).
#define TRY(expr) TRY_IMPL_(expr, std::move(try_result_).release_error())
#define TRY_WRAP(expr, context) TRY_IMPL_(expr, ::base::Wrap(std::move(try_result_).release_error(), (context)))

#define TRY_IMPL_(expr, on_error)            \
  __extension__({                            \
    auto&& try_result_ = (expr);             \
    if (try_result_.is_error()) [[unlikely]] \
      return on_error;                       \
    std::move(try_result_).release_value();  \
  })

// MUST(expr): the value, or abort with the error's message. Tests and main() only.
namespace base::internal {
[[noreturn]] void MustFailed(const Error& err, const char* expr, const char* file, int line);
}
#define MUST(expr)                                                                                      \
  __extension__({                                                                                       \
    auto&& must_result_ = (expr);                                                                       \
    if (must_result_.is_error()) [[unlikely]]                                                           \
      ::base::internal::MustFailed(std::move(must_result_).release_error(), #expr, __FILE__, __LINE__); \
    std::move(must_result_).release_value();                                                            \
  })
