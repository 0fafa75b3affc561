/*
 * Cuts script reports into lines, words and numbers. The string_view results point into the
 * caller's text, which must outlive them, and malformed numbers come back as an empty optional
 * instead of an error.
 */
#include "rt/report_text.h"

#include <charconv>

namespace nvx {
namespace {

constexpr std::string_view kWhite = " \t\r\n\v\f";

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kWhite);
  return text.substr(begin, end - begin + 1);
}

void ForEachReportLine(std::string_view text, const std::function<void(std::string_view)>& line) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    // The line is consumed before the length check, so skipping an overlong one still moves
    // forward. Text that ends in a newline yields no extra empty line: "a\nb\n" gives a and b. A
    // carriage return stays on the line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (current.size() > kMaxReportLine) continue;
    line(current);
  }
}

// "MN status: Stopped\r" gives the word "Stopped" and a count of 3; a blank line gives an empty
// word and 0.
LastWord LastWordOf(std::string_view line) {
  LastWord last;
  while (true) {
    size_t begin = line.find_first_not_of(kWhite);
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    size_t end = line.find_first_of(kWhite);
    last.word = line.substr(0, end);
    ++last.count;
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return last;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is dropped here; without the second check
  // "+-5" would then parse as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: for "12ab" from_chars succeeds with 12 but stops at the 'a'.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace nvx
