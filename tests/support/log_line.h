#pragma once

// The one line the tool logs on standard error, and the run that logs it and nothing else.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/support/child_process.h"

namespace e2e {

/// The tool's messages, up to what a run fills in.
inline const std::string kSuccess = "密钥生成成功，请查看 ";
inline const std::string kUsage = "需要一个参数";

/// The message of the one line the tool logs: local date and time, a space, the message, a
/// newline. A message that holds `lineFeeds` line feeds of its own (a key name may) spreads the
/// line over more. On success `message` holds the message without stamp and newline.
testing::AssertionResult LogMessage(const std::string& err, std::ptrdiff_t lineFeeds,
                                    std::string& message);

/// Whether `err` is exactly one log line whose message is `message`.
testing::AssertionResult IsOneLogLine(const std::string& err, const std::string& message);

/// The same, for a message made of `prefix` and then the system's text for a failure, which
/// must not be empty and whose wording is not checked.
testing::AssertionResult IsOneLogLineWithSystemText(const std::string& err,
                                                    const std::string& prefix);

/// Whatever happened, the tool ends with status 0, says nothing on stdout and logs one line.
void ExpectLoggedOnly(const Outcome& outcome, const std::string& message);

/// The success message for the key `keyName` in the key store of `project`.
std::string SuccessMessage(const std::string& project, const std::string& keyName);

}  // namespace e2e
