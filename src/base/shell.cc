#include "base/shell.h"

#include <algorithm>

namespace nvx {

std::string ShellQuote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(w);
  }
  return line;
}

namespace {

void ReplaceAll(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

}  // namespace

std::string MaskPassword(std::string_view text, const std::vector<std::string>& secrets) {
  std::string masked(text);
  // Longer secrets first, so a secret that contains another is hidden whole.
  std::vector<std::string> ordered(secrets.begin(), secrets.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : ordered) {
    if (s.empty()) continue;
    // The quoted form of a secret with quotes in it differs from the secret.
    std::string quoted = ShellQuote(s);
    ReplaceAll(masked, quoted.substr(1, quoted.size() - 2), kPasswordMask);
    ReplaceAll(masked, s, kPasswordMask);
  }
  return masked;
}

}  // namespace nvx
