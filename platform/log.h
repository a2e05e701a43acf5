#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::log {

/// "YYYY/MM/DD HH:MM:SS message", with a line feed added unless `message` ends with one.
std::string FormatLine(const std::tm& local, std::string_view message);

/// Writes one line on standard error, stamped with the local date and time, in one write.
/// A failure to write is ignored: there is nowhere left to report it.
void Print(std::string_view message);

}  // namespace platform::log
