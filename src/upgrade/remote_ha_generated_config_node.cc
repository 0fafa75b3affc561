/*
 * Replaces the peer's keepalived configuration and service-check script in steps, each sent as
 * commands through the SSH wrapper. Prepare stages the new files, validates them and backs up the
 * live ones; Commit installs the staged files, Rollback the backups, and Reload makes a running
 * keepalived read the result. The steps share only the files named in `paths_`, so Prepare must
 * succeed before Commit or Rollback, and Cleanup comes last because it deletes the backups.
 */
#include "upgrade/remote_ha_generated_config_node.h"

#include <vector>

#include "base/shell.h"
#include "upgrade/keepalived_validation.h"

namespace nvx {
namespace {

Status Wrapped(Status st, std::string_view context) {
  if (st) return st;
  return Fail(Error::Wrap(context, st.error()));
}

Status Ran(const SshOutput& out) {
  if (out.error) return Fail(*out.error);
  return Ok();
}

// install copies and sets the mode in one command, and leaves the source in place for Cleanup to
// remove.
std::string InstallCommand(const char* mode, const std::string& from, const std::string& to) {
  return std::string("install -m ") + mode + " " + ShellQuote(from) + " " + ShellQuote(to);
}

// Without a password the peer's output comes through a terminal, which
// ends every line in "\r\n"; the file itself has "\n".
std::string WithoutTerminalLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '\r' directly before '\n' is dropped: "a\rb\r\n" becomes "a\rb\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

Result<std::string> RemoteHaGeneratedConfigNode::ReadKeepalivedConfig() {
  SshOutput read =
      wrapper_.GetOutputWithSudo("cat -- " + ShellQuote(paths_.keepalived), true, false);
  if (read.error) return Fail(*read.error);
  return wrapper_.pwless() ? WithoutTerminalLineEnds(read.output) : std::move(read.output);
}

// Touches no live file: a failure here leaves the peer's configuration as it was. The backups are
// taken last, once the staged files have passed their checks.
Status RemoteHaGeneratedConfigNode::Prepare(const HaGeneratedAssets& assets) {
  if (Status st = Wrapped(wrapper_.WritePrivateFileToPeer(assets.ServiceCheck,
                                                          paths_.stagedChecker),
                          "stage service-check");
      !st) {
    return st;
  }
  if (Status st = Wrapped(wrapper_.WritePrivateFileToPeer(assets.KeepalivedConfig,
                                                          paths_.stagedConfig),
                          "stage keepalived config");
      !st) {
    return st;
  }
  // Each step only after the one before it worked; the validation script
  // exits, so it runs in a subshell.
  std::string line =
      "bash -n " + ShellQuote(paths_.stagedChecker) + " && (" +
      keepalivedConfigValidationCommand(paths_.keepalived, paths_.stagedConfig) +
      ") && cp -pf " + ShellQuote(paths_.checker) + " " + ShellQuote(paths_.backupChecker) +
      " && cp -pf " + ShellQuote(paths_.keepalived) + " " + ShellQuote(paths_.backupConfig);
  // This context covers the whole chain, so a failed syntax check or validation is reported under
  // it too.
  return Wrapped(wrapper_.RunSudoCommandEx("bash", {"-c", line}),
                 "backup current generated config");
}

// The checker goes first. If the second install fails, the new checker is already live, and
// Rollback is needed to restore the pair.
Status RemoteHaGeneratedConfigNode::Commit() {
  return Ran(wrapper_.GetOutputWithSudo(
      InstallCommand("0710", paths_.stagedChecker, paths_.checker) + " && " +
          InstallCommand("0600", paths_.stagedConfig, paths_.keepalived),
      true, true));
}

// Two separate commands, so a failed checker restore doesn't keep the configuration from being
// restored; the errors are joined.
Status RemoteHaGeneratedConfigNode::Rollback() {
  std::vector<Error> failures;
  if (Status st = Wrapped(Ran(wrapper_.GetOutputWithSudo(
                              InstallCommand("0710", paths_.backupChecker, paths_.checker),
                              true, true)),
                          "restore service-check");
      !st) {
    failures.push_back(st.error());
  }
  if (Status st = Wrapped(Ran(wrapper_.GetOutputWithSudo(
                              InstallCommand("0600", paths_.backupConfig, paths_.keepalived),
                              true, true)),
                          "restore keepalived config");
      !st) {
    failures.push_back(st.error());
  }
  if (MaybeError joined = JoinErrors(failures)) return Fail(*joined);
  return Ok();
}

// An inactive keepalived is not started: the `if` then ends with status 0, which counts as
// success.
Status RemoteHaGeneratedConfigNode::Reload() {
  return Ran(wrapper_.GetOutputWithSudo(
      "if systemctl is-active --quiet keepalived; then systemctl reload keepalived; fi", true,
      true));
}

// Best effort, with the result dropped. rmdir removes only an empty directory, so one holding any
// other file stays.
void RemoteHaGeneratedConfigNode::Cleanup() {
  (void)wrapper_.GetOutputWithSudo(
      "rm -f -- " + ShellJoin({paths_.stagedChecker, paths_.stagedConfig, paths_.backupChecker,
                               paths_.backupConfig}) +
          " && rmdir -- " + ShellQuote(paths_.tempDir),
      true, false);
}

}  // namespace nvx
