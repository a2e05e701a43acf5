#pragma once

#include <expected>
#include <string>
#include <string_view>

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

/// The text of a failed operation on a path, "<op> <path>: <message>" ("open /a/b: is a
/// directory"), the one shape in which every host words such a failure.
inline std::string PathErrorText(std::string_view op, std::string_view path,
                                 std::string_view message) {
  std::string text;
  text.reserve(op.size() + path.size() + message.size() + 3);
  text += op;
  text += ' ';
  text += path;
  text += ": ";
  text += message;
  return text;
}

}  // namespace platform
