// Errors are values: every operation that can fail returns Result<T>.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace glyphd {

// What a caller may need to tell apart; most failures are kOther.
// kTooLarge: a request body ran past the limit set for it.
enum class ErrorKind { kOther, kNotFound, kTooLarge };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;

  // The same error with context in front: "context: message". Keeps the kind.
  Error wrap(std::string_view context) const {
    return Error{std::string(context) + ": " + message, kind};
  }
  bool notFound() const { return kind == ErrorKind::kNotFound; }
};

template <typename T>
using Result = std::expected<T, Error>;

// `return fail("text");` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error{std::move(message), kind});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// A caught exception as an error: its what() text ("unknown exception" for
// one that is no std::exception).
inline Error errorOf(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"unknown exception"};
  }
}

}  // namespace glyphd
