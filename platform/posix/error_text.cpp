#include "platform/posix/error_text.h"

#include <cctype>
#include <cstring>

#include "platform/error.h"

namespace platform::posix {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU and XSI strerror_r differ in their return type; the overloads pick whichever we have.
  struct Pick {
    static const char* From(int rc, const char* b) { return rc == 0 ? b : "unknown error"; }
    static const char* From(const char* s, const char*) { return s; }
  };
  std::string text = Pick::From(strerror_r(errnum, buf, sizeof buf), buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  return platform::PathErrorText(op, path, ErrnoText(errnum));
}

}  // namespace platform::posix
