// The one place where values are made safe for a shell command line and
// where passwords are hidden from what is printed or logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nvx {

// The value as one shell word: between single quotes, an inner single quote
// written as '\'' and an empty value as ''.
std::string ShellQuote(std::string_view value);

// Each value quoted and joined with single blanks.
std::string ShellJoin(const std::vector<std::string>& words);

// What is shown in place of a password.
inline constexpr std::string_view kPasswordMask = "******";

// The text with every occurrence of each non-empty secret replaced by
// "******". Also replaces each secret's shell-quoted form, so a password
// pasted into a command line through ShellQuote is hidden too.
std::string MaskPassword(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace nvx
