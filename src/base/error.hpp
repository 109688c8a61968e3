#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorlane::base {

// The general outcomes that callers across components branch on; everything
// else is Other. An outcome of one component (the agent left a tool call
// denied, a pull request is gone) is not a kind: it is that component's
// ErrorDetail record, tested with the component's own Is... predicate.
enum class ErrorKind {
  Other,
  NotFound,     // no such row / record
  Validation,   // bad input from a caller
  Conflict,     // state forbids the operation
  RateLimited,  // usage endpoint or agent rate limit; the detail says when it ends
  Timeout,
  Suspended,
  Cancelled,
  // The agent's account cannot be used as it stands: the CLI says it is not
  // logged in, its token cannot be found, or the token endpoint refused a
  // refresh. Only new credentials (or a restart) change that.
  Unauthenticated,
};

// A typed error of one component and the fields callers read (when a rate
// limit resets, how many tool calls were denied). A component derives one
// record per typed error it returns, made by its maker function; callers
// read it with Error::As or the component's Is... predicate.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An error value: the message text as the user sees it, plus a kind and, for
// a typed error, its record. Wrapping keeps the kind and the detail of the
// innermost cause.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  std::shared_ptr<const ErrorDetail> detail;
  // Set by Wrap: the error is no longer the one its maker returned, for the
  // few tests that must not look through a wrapping.
  bool wrapped = false;

  const std::string& what() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
  // The detail when it is a T, else null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(detail.get());
  }
  // The same, but null once the error is wrapped: for callers that act only
  // on the error exactly as its maker returned it.
  template <class T>
  const T* AsMade() const {
    return wrapped ? nullptr : As<T>();
  }

  // "context: cause"
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message = std::string(context) + ": " + message;
    e.wrapped = true;
    return e;
  }
};

// A value or the error that stopped it. Must be looked at: a discarded
// result is a warning (an error in CI); discard on purpose with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The monadic helpers of std::expected return the base type.
  Result(Base b) : Base(std::move(b)) {}
};

// Success or an error.
using Status = Result<void>;

// A typed error's maker passes its record as detail; null for any other.
inline Error MakeError(std::string message, ErrorKind kind = ErrorKind::Other,
                       std::shared_ptr<const ErrorDetail> detail = nullptr) {
  return Error{std::move(message), kind, std::move(detail), false};
}

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(MakeError(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}

// Wraps the error of a failed result with a context: "context: cause".
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected(cause.Wrap(context));
}

}  // namespace quorlane::base

// TRY(expr): evaluates a Result; on error returns that error unchanged from
// the enclosing function (which must return a Result), else yields the value
// (nothing for a Status). Use base::Wrap instead when the error needs context.
// A named result is copied from, never moved out of; a temporary is moved.
// Each use gets a name of its own, so TRY may nest: TRY(f(TRY(g()))).
#define TRY(...) QUORLANE_TRY_(QUORLANE_TRY_CAT_(quorlane_try_, __COUNTER__), __VA_ARGS__)
#define QUORLANE_TRY_CAT_(a, b) QUORLANE_TRY_CAT2_(a, b)
#define QUORLANE_TRY_CAT2_(a, b) a##b
#define QUORLANE_TRY_(r, ...)                                           \
  ({                                                                    \
    auto&& r = (__VA_ARGS__);                                           \
    if (!r) [[unlikely]]                                                \
      return ::std::unexpected(::std::forward<decltype(r)>(r).error()); \
    ::std::forward<decltype(r)>(r).value();                             \
  })
