// Properties of list splitting on any input: joining the entries with the list separator gives
// the input back without its quotes, so no character but a separator or a quote is lost, moved
// or added; empty text gives no entries.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view list(reinterpret_cast<const char*>(data), size);
  for (const platform::path::PathRules* rules : platform::path::kAllHostRules) {
    const std::vector<std::string> entries = rules->splitList(list);

    std::string unquoted;
    for (char c : list) {
      if (rules->quote == '\0' || c != rules->quote) unquoted += c;
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) joined += rules->listSeparator;
      joined += entries[i];
    }
    if (joined != unquoted || (list.empty() && !entries.empty())) {
      std::fprintf(stderr,
                   "%s: split then join does not give the list back\n  list:   \"%.*s\"\n"
                   "  joined: \"%s\" from %zu entries\n",
                   rules->name, static_cast<int>(list.size()), list.data(), joined.c_str(),
                   entries.size());
      std::abort();
    }
  }
  return 0;
}
