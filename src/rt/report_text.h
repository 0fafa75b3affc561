// Small readers for the line-oriented reports of the status and database
// scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nvx {

// Longest line a report reader looks at; longer lines are skipped whole.
inline constexpr size_t kMaxReportLine = 64 * 1024;

// The text without white space (blanks, tabs, line ends) at either end.
std::string_view TrimBlanks(std::string_view text);

// Calls `line` for every line of the text (without its line end), skipping
// lines longer than kMaxReportLine.
void ForEachReportLine(std::string_view text, const std::function<void(std::string_view)>& line);

// The last white-space-separated word, and how many words there are.
struct LastWord {
  std::string_view word;
  size_t count = 0;
};
LastWord LastWordOf(std::string_view line);

// A decimal integer with an optional sign that fits 64 bits; nothing for
// anything else (empty, "NULL", "12ab", out of range).
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace nvx
