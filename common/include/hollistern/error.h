// Errors as values. An Error has one outermost text, which is what callers compare and show, and an
// optional chained cause that only diagnostics print. Result<T> is std::expected over it; exceptions
// never cross a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hollistern {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost text only; never includes the cause.
  const std::string& message() const { return message_; }
  // The next error down the chain, or null.
  const Error* cause() const { return cause_.get(); }
  // "outer: cause: cause of cause", for diagnostics.
  std::string chain() const;

  bool operator==(const Error& other) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Failure with a text of its own.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
// Failure whose outermost text is `message`; `cause` stays reachable for diagnostics only.
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

// "<context>: <cause's text>", the composed form callers do see ("Failed to save vault: disk full").
// The cause's own chain is kept behind the composed text.
Error compose(std::string_view context, const Error& cause);
inline std::unexpected<Error> fail_composed(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(compose(context, cause));
}

}  // namespace hollistern
