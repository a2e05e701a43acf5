#pragma once

#include <expected>
#include <string>

namespace platform {

/// A failure as the user reads it. The text is complete when the error is made, where the
/// failure happens; everything above passes it on unchanged.
struct Error {
  std::string message;
};

/// The outcome of an operation that can fail.
template <class T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace platform
