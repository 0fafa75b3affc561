/*
 * Runs the installer's precheck here through the system's runner, or on the peer through the SSH
 * wrapper, and hands the exit status and output to ClassifyPrecheckResult. On the peer the status
 * travels inside the text: the built command echoes it behind kPrecheckRcMarker and the parser
 * splits it off again, so the two must agree on that marker.
 */
#include "upgrade/precheck_run.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "base/shell.h"
#include "base/system.h"
#include "peer/ssh_session.h"

namespace nvx {

Result<PrecheckResult> RunPrecheck(std::chrono::seconds limit, const std::string& installer) {
  ExecRequest request;
  request.argv = {"sudo", "bash", installer, "-u", "--precheck"};
  request.timeout = limit;
  ExecResult run = sys().runner->Run(request);
  if (!run.started) return Fail(run.error.value_or(Error("precheck did not start")));
  // A signal maps to -1 so that it can't pass as status 0, even if the passing sentence was
  // already printed.
  int code = run.term_signal != 0 ? -1 : run.exit_code;
  return ClassifyPrecheckResult(code, run.out, run.err);
}

std::string BuildRemotePrecheckCommand(const std::string& installer, int seconds) {
  std::string path = ShellQuote(installer);
  // The echo follows a semicolon, so it runs whatever the precheck returned and the whole line
  // ends with the echo's own status.
  return fmt::format(
      "(if command -v timeout >/dev/null 2>&1; then {} bash {} -u --precheck; "
      "else bash {} -u --precheck; fi) 2>&1; echo {}\\$?",
      fmt::format("timeout -k 10 {}s", seconds), path, path, kPrecheckRcMarker);
}

PrecheckRcMarker parsePrecheckRcFromCombinedOutput(std::string_view output) {
  PrecheckRcMarker none{0, std::string(output), false};
  size_t at = output.rfind(kPrecheckRcMarker);
  if (at == std::string_view::npos) return none;
  std::string_view rest = output.substr(at + std::string_view(kPrecheckRcMarker).size());
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !space(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  int code = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), code);
  // from_chars stops at the first non-digit: "3x" reads as 3 with `ptr` short of the end, so it is
  // refused.
  if (word.empty() || ec != std::errc() || ptr != word.data() + word.size()) return none;
  std::string_view before = output.substr(0, at);
  while (!before.empty() && (before.back() == '\n' || before.back() == '\r' ||
                             before.back() == '\t' || before.back() == ' ')) {
    before.remove_suffix(1);
  }
  return {code, std::string(before), true};
}

Result<PrecheckResult> RunRemotePrecheck(SshClientWrapper& peer, const std::string& installer,
                                         int seconds) {
  if (Status safe = CheckRemotePath(installer); !safe) return Fail(safe.error());
  SshOutput run = peer.GetOutputWithSudo(BuildRemotePrecheckCommand(installer, seconds), true,
                                         false);
  if (run.error) return Fail(*run.error);
  PrecheckRcMarker marker = parsePrecheckRcFromCombinedOutput(run.output);
  // Without a status the text is not classified, even if it holds the passing sentence.
  if (!marker.found) {
    return PrecheckResult{kPrecheckFailed, "remote precheck output missing rc marker", 1,
                          run.output, ""};
  }
  return ClassifyPrecheckResult(marker.code, marker.output, "");
}

}  // namespace nvx
