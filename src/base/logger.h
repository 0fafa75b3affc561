// The process-wide diagnostic log of the tool. Each entry starts with the
// local date and time as "YYYY/MM/DD hh:mm:ss " and ends with a line end;
// entries go to standard error unless redirected to a file. The log shows
// what it is given: callers mask passwords before they log a text.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

// Writes one entry. A line end is added unless the message ends with one.
void LogPrint(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogPrint(fmt::format(format, std::forward<Args>(args)...));
}

// Points the log at `path`, opened for appending and created with mode 0666
// (before the umask) when missing. Returns the function that points it back
// at the previous destination and closes the file; calling it twice does
// nothing more. When the file cannot be opened, "Failed to open log file: "
// and the reason are logged and an exit request for status 1 is returned.
Result<std::function<void()>> InitializeAndConfigureLogger(const std::string& path);

}  // namespace nvx
