/*
 * Recovers the MySQL account from the text of the installed status script without running it. The
 * file is read whole and cut into lines, each line is tested as an assignment to MYSQL_USER or
 * MYSQL_PASS, and the value is unquoted according to its first character. When a variable is
 * assigned more than once the last assignment counts, except that an empty user is ignored.
 */
#include "rt/replication_credentials.h"

#include "base/paths.h"
#include "base/system.h"

namespace nvx {
namespace {

// Longest line the reader accepts, as a line scanner with a 64 KiB buffer.
constexpr size_t kMaxLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

void RemoveAll(std::string& s, char c) { std::erase(s, c); }

}  // namespace

// Inside single quotes the shell writes a quote as '\'' (close, escaped quote, reopen). These
// sequences are decoded first and the outer quotes removed afterwards, one at each end, so a quote
// belonging to the value survives: 'it'\''s' becomes it's, and 'a'\''' becomes a'.
std::string parseBashSingleQuoted(std::string_view word) {
  std::string value;
  for (size_t i = 0; i < word.size();) {
    if (word.compare(i, 4, "'\\''") == 0) {
      value += '\'';
      i += 4;
    } else {
      value += word[i++];
    }
  }
  if (!value.empty() && value.front() == '\'') value.erase(0, 1);
  if (!value.empty() && value.back() == '\'') value.pop_back();
  return value;
}

std::pair<std::string, bool> parseHaStatusMysqlVar(std::string_view line, std::string_view name) {
  std::string_view trimmed = TrimSpace(line);
  // The length test comes first so that the index of the '=' is valid. Requiring '=' right after
  // the name keeps MYSQL_PASS from matching MYSQL_PASS2=x.
  if (trimmed.size() <= name.size() || trimmed.substr(0, name.size()) != name ||
      trimmed[name.size()] != '=') {
    return {"", false};
  }
  std::string_view raw = TrimSpace(trimmed.substr(name.size() + 1));
  std::string value;
  if (!raw.empty() && raw.front() == '\'') {
    value = parseBashSingleQuoted(raw);
  } else {
    size_t begin = raw.find_first_not_of('"');
    size_t end = raw.find_last_not_of('"');
    // With an empty value or nothing but double quotes, begin is npos and the value stays empty;
    // the variable still counts as assigned.
    if (begin != std::string_view::npos) value = std::string(raw.substr(begin, end - begin + 1));
  }
  if (name == "MYSQL_PASS") {
    RemoveAll(value, ' ');
    RemoveAll(value, '\t');
  }
  RemoveAll(value, '\n');
  return {value, true};
}

Result<MysqlCredentials> GetMysqlReplicationCredentialsFrom(const std::string& path) {
  Result<std::string> text = sys().fs->ReadFile(path);
  if (!text) return Fail(text.error());
  MysqlCredentials credentials{"root", ""};
  bool found_pass = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    // An overlong line fails the whole read instead of being skipped, since it might have held the
    // password.
    if (end - start > kMaxLine) return Failf("read {}: line too long", path);
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (auto [user, is_user] = parseHaStatusMysqlVar(line, "MYSQL_USER"); is_user) {
      // An empty MYSQL_USER leaves the current name, at first "root", in place.
      if (!user.empty()) {
        credentials.user = user;
        continue;
      }
    }
    if (auto [pass, is_pass] = parseHaStatusMysqlVar(line, "MYSQL_PASS"); is_pass) {
      credentials.password = pass;
      found_pass = true;
    }
  }
  if (!found_pass || credentials.password.empty()) {
    return Failf("MYSQL_PASS not found in HA status script");
  }
  return credentials;
}

Result<MysqlCredentials> GetMysqlReplicationCredentials() {
  return GetMysqlReplicationCredentialsFrom(paths::kHaStatusScript);
}

}  // namespace nvx
