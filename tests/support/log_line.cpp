/*
 * Checks that a run's standard error holds the one log line expected of it, for use in gtest
 * assertions. LogMessage tests the shape of the text and cuts out the message. The checks built on
 * it compare that message, whole or by prefix, and ExpectLoggedOnly adds the run's status and
 * standard output.
 */
#include "tests/support/log_line.h"

#include <algorithm>
#include <regex>

namespace e2e {

testing::AssertionResult LogMessage(const std::string& err, std::ptrdiff_t lineFeeds,
                                    std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The closing newline comes on top of the message's own, so a message with one line feed needs
  // two in `err`.
  if (err.empty() || err.back() != '\n' ||
      std::count(err.begin(), err.end(), '\n') != lineFeeds + 1) {
    return testing::AssertionFailure() << "stderr is not exactly one line: \"" << err << "\"";
  }
  std::smatch stamp;
  if (!std::regex_search(err, stamp, kStamp)) {
    return testing::AssertionFailure() << "no date and time before the message: \"" << err << "\"";
  }
  // The stamp is 20 characters long, so an `err` of 26 leaves 26 - 20 - 1 = 5 for the message,
  // without the closing newline.
  const auto start = static_cast<std::size_t>(stamp.length(0));
  message = err.substr(start, err.size() - start - 1);
  return testing::AssertionSuccess();
}

testing::AssertionResult IsOneLogLine(const std::string& err, const std::string& message) {
  std::string got;
  if (auto line = LogMessage(err, std::count(message.begin(), message.end(), '\n'), got); !line) {
    return line;
  }
  if (got != message) {
    return testing::AssertionFailure() << "message\n  got:  " << got << "\n  want: " << message;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult IsOneLogLineWithSystemText(const std::string& err,
                                                    const std::string& prefix) {
  std::string got;
  if (auto line = LogMessage(err, 0, got); !line) return line;
  // Equal sizes after a matching prefix mean that no system text follows.
  if (!got.starts_with(prefix) || got.size() == prefix.size()) {
    return testing::AssertionFailure()
           << "message\n  got:  " << got << "\n  want: " << prefix << "<system text>";
  }
  return testing::AssertionSuccess();
}

void ExpectLoggedOnly(const Outcome& outcome, const std::string& message) {
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(IsOneLogLine(outcome.err, message));
}

std::string SuccessMessage(const std::string& project, const std::string& keyName) {
  return kSuccess + project + "/static/keystore/" + keyName + ".***.key";
}

}  // namespace e2e
