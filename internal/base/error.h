#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace stavelin::base {

// An error value: the whole message as the user sees it, plus the facts a caller may test
// (an errno-level cause and a child's exit status), both kept through wraps.
struct Error {
  std::string message;
  std::error_code code;
  int exit_status = -1;
  std::shared_ptr<const Error> cause;
};

// Result is a T, or the Error why there is none.
template <class T = void>
using Result = std::expected<T, Error>;

// Ok() is the success value of a Result<>.
inline Result<> Ok() { return {}; }

// Fail is a failed Result with message as its whole text and no cause or code.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{.message = std::move(message)});
}

// Failf is Fail with its message formatted by fmt.
template <class... Args>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{.message = fmt::format(f, std::forward<Args>(args)...)});
}

// Errno makes an error "<what>: <reason>" for an errno value, the reason the C library's
// text with its first letter in lower case ("open x: no such file or directory").
[[nodiscard]] Error Errno(std::string_view what, int err);

// Wrap puts "<prefix>: " before the inner message and keeps the inner error as the cause.
[[nodiscard]] Error Wrap(Error inner, std::string_view prefix);

// WrapFail is a failed Result of Wrap(inner, prefix): "<prefix>: <inner>", inner's code and
// exit status kept.
[[nodiscard]] inline std::unexpected<Error> WrapFail(Error inner, std::string_view prefix) {
  return std::unexpected(Wrap(std::move(inner), prefix));
}

// ErrnoText is the lower-case reason for an errno value ("permission denied").
[[nodiscard]] std::string ErrnoText(int err);

// IsNotExist says whether e is a missing file: its code (kept through wraps) is ENOENT.
[[nodiscard]] bool IsNotExist(const Error& e);

// The error shapes: "an error or nothing" is Result<>, "a value or an error" Result<T>; every
// fallible call returns one of them, so success is the true one. WithError is for the few
// operations whose value stays usable beside an error: a record with its defaults (and what
// could be decoded) when reading failed, a job taken whose file was bad, the output of a
// command that failed. A child's run is base::Outcome (exec.h): output and exit beside the error.
template <class T>
struct WithError {
  T value;
  std::optional<Error> error;
};

}  // namespace stavelin::base
