/*
 * Runs the control command under sudo by two routes. The mode and version getters turn a failure
 * into an empty string, while the property lookup hands the error back to its caller. The property
 * route checks the key before placing it in the awk program and journals the outcome of the run.
 */
#include "utils/nimvex_ctl.h"

#include <algorithm>
#include <cctype>

#include "base/journal.h"
#include "base/shell.h"
#include "utils/command.h"

namespace nvx {
namespace {

std::string Trim(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char, which a non-ASCII byte can
  // be.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The key goes into an awk pattern on a shell line: only name characters.
bool IsPropertyKey(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Standard output of the control command run under sudo; empty on failure.
std::string CtlOutput(const std::string& words) {
  Bash run;
  run.Sudo = true;
  run.Script = std::string(kNimvexCtl) + " " + words;
  Bash::Outcome outcome = run.RunWithReturn();
  if (outcome.error) return "";
  return Trim(outcome.stdout_text);
}

}  // namespace

std::string getNimvexUiMode() { return Lower(CtlOutput("get_configuration ui_mode")); }

std::string getNimvexVersion() { return CtlOutput("get_version"); }

Result<std::string> GetPropertyValue(const std::string& key) {
  if (!IsPropertyKey(key)) return Failf("invalid property key: \"{}\"", key);
  // Splitting at every = and printing field 2 ends a value at its own first =, so DB.url=x?a=b
  // gives x?a.
  Result<std::string> run = PipelineOutputWithSudo(
      fmt::format("{} show_configuration | awk -F= '/{}/{{print $2}}'", kNimvexCtl, key));
  if (!run) {
    JournalInfo(fmt::format("nimvex configuration [{}] not read: {}", key, run.error()));
    return run;
  }
  std::string shown = *run;
  // Masks the journal's copy alone; the caller still gets the real value from *run.
  if (Lower(key).find("password") != std::string::npos) shown = std::string(kPasswordMask);
  JournalInfo(fmt::format("nimvex configuration [{}]: {}", key, shown));
  return Trim(*run);
}

}  // namespace nvx
