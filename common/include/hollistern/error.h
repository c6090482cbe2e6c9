// Errors as values. An Error has one outermost text, which is what peers compare and users read, a
// kind, which is what callers decide on, and an optional chained cause that only diagnostics print.
// Result<T> is std::expected over it, marked so that a result cannot be dropped unseen; exceptions
// never cross a module boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hollistern {

// The failures a caller reacts to in its own way; every other failure is Other. The kind is set
// where the error is made, never read back from its text.
enum class ErrorKind : std::uint8_t {
  Other,
  SessionLocked,  // the site-password session has lapsed or was locked
  SessionExpired,  // the session key that protects the held set-up data is gone
  NoPassphraseData,  // no set-up data is held
  NotEncrypted,  // the data is no encrypted blob at all
  UnknownFormat,  // a picture in a format no decoder knows
  IntegrityFailure,  // the daemon executable is not the one this build ships
  PinError,  // the PIN module failed (the PIN's format, the key store, the stored hash), no lockout
  NotFound,  // the daemon holds no record under the key asked for
  FoundNull,  // a JSON reader found null where a value of another type belongs
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost text only; never includes the cause.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The next error down the chain, or null.
  const Error* cause() const { return cause_.get(); }
  // "outer: cause: cause of cause", for diagnostics.
  std::string chain() const;

  bool operator==(const Error& other) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// std::expected over Error that warns when a call's result is ignored; `(void)` with a comment on
// the line says why a result is dropped on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  // What std::expected's own operations give back is a Result again.
  Result(Base other) : Base(std::move(other)) {}

  // Results compare as their std::expected: the same value, or the same error.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

// Failure with a text of its own.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
// Failure with an error made by a helper that builds both its text and its kind.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// Failure of a kind the caller decides on, with the text peers compare.
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
// Failure whose outermost text is `message`; `cause` stays reachable for diagnostics only. The
// failure is of kind Other: the cause's kind stays with the cause.
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

// "<context>: <cause's text>", the composed form callers do see ("Failed to save vault: disk full").
// The composed error is still the cause's failure, so it keeps the cause's kind and chain.
Error compose(std::string_view context, const Error& cause);
inline std::unexpected<Error> fail_composed(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(compose(context, cause));
}

}  // namespace hollistern
