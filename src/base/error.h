// Errors are values. An Error carries its message and, when it wraps another
// error, the cause, so that "context: cause" chains read like the operator
// expects while callers can still ask what lies underneath.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace nvx {

class Error {
 public:
  explicit Error(std::string message, std::string kind = {});

  // A new error with a formatted message.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // "context: cause", keeping the cause for Is() and Cause().
  static Error Wrap(std::string_view context, const Error& cause);

  // A message formatted freely (the cause's text usually among the
  // arguments) that still keeps the cause, like Go's %w in any position.
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    Error e(fmt::format(format, std::forward<Args>(args)...));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  // A short machine-readable tag ("exit-status", "not-found", ...) that
  // callers test with Is(); empty for most errors.
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(std::string_view kind) const;
  // The innermost error of the chain.
  const Error& Root() const;

  // Integer detail of the error (an exit status for "exit-status").
  int code() const { return code_; }
  Error& WithCode(int code) {
    code_ = code;
    return *this;
  }

 private:
  std::string message_;
  std::string kind_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// The result of an operation that yields a value or fails.
template <typename T>
using Result = tl::expected<T, Error>;
// The result of an operation that only succeeds or fails.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

// An optional error, for operations that return output and an error side by
// side (as a command run does: the output is useful even when it failed).
using MaybeError = std::optional<Error>;

}  // namespace nvx

template <>
struct fmt::formatter<nvx::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nvx::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
