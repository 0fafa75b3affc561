// Texts in double quotes as messages show them (the %q of message
// formats): printable characters as they are, a quote or backslash
// escaped, line ends and other control characters as backslash escapes,
// bytes that are not UTF-8 as \xNN.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nvx {

std::string Quote(std::string_view text);

// A list of texts as ["a" "b"]: each quoted, blank-separated, in brackets.
std::string QuoteList(const std::vector<std::string>& texts);

}  // namespace nvx
