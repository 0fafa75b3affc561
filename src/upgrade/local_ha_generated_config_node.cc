/*
 * Carries out the steps of a refresh on this machine, on the paths given at construction. Prepare
 * stages and tests the new files and backs up the live ones, Commit installs the staged files over
 * the live ones, and Rollback installs the backups in their place. Reload makes a running
 * keepalived read whatever is live at that moment. Commit and Rollback work from the files Prepare
 * leaves behind, so Cleanup has to come last.
 */
#include "upgrade/local_ha_generated_config_node.h"

#include <vector>

#include "base/shell.h"
#include "base/system.h"
#include "upgrade/keepalived_validation.h"
#include "utils/command.h"
#include "utils/file_ops.h"

namespace nvx {
namespace {

// Passes a success through and gives a failure the name of its step, which tells apart steps that
// run the same command.
Status Wrapped(Status st, std::string_view context) {
  if (st) return st;
  return Fail(Error::Wrap(context, st.error()));
}

// install sets the mode of the target whatever the source has: the check staged as 0600 becomes
// 0710 once live.
Status Install(const char* mode, const std::string& from, const std::string& to) {
  return RunCmd("install", {"-m", mode, ShellQuote(from), ShellQuote(to)});
}

Status CopyKeepingMode(const std::string& from, const std::string& to) {
  return RunCmd("cp", {"-pf", ShellQuote(from), ShellQuote(to)});
}

}  // namespace

Result<std::string> LocalHaGeneratedConfigNode::ReadKeepalivedConfig() {
  return ReadFileByCmd(paths_.keepalived);
}

Status LocalHaGeneratedConfigNode::Prepare(const HaGeneratedAssets& assets) {
  // Both staged files stay private: the service check holds a password.
  if (Status st = Wrapped(WriteFileByCmd(paths_.stagedChecker, assets.ServiceCheck, 0600),
                          "stage service-check");
      !st) {
    return st;
  }
  if (Status st = Wrapped(WriteFileByCmd(paths_.stagedConfig, assets.KeepalivedConfig, 0600),
                          "stage keepalived config");
      !st) {
    return st;
  }
  // bash -n parses the script without running it, so a syntax error is found while the old check
  // is still in place.
  if (Status st = Wrapped(RunCmd("bash", {"-n", ShellQuote(paths_.stagedChecker)}),
                          "validate service-check");
      !st) {
    return st;
  }
  // Not wrapped, since this error already says which test failed. The live file serves as the
  // baseline, so this must run before Commit replaces it.
  if (Status st = validateLocalKeepalivedConfig(paths_.keepalived, paths_.stagedConfig); !st) {
    return st;
  }
  if (Status st =
          Wrapped(CopyKeepingMode(paths_.checker, paths_.backupChecker), "backup service-check");
      !st) {
    return st;
  }
  return Wrapped(CopyKeepingMode(paths_.keepalived, paths_.backupConfig),
                 "backup keepalived config");
}

// If the second install fails, the new check stands beside the old configuration; a node whose
// Commit failed therefore needs a Rollback too.
Status LocalHaGeneratedConfigNode::Commit() {
  if (Status st =
          Wrapped(Install("0710", paths_.stagedChecker, paths_.checker), "install service-check");
      !st) {
    return st;
  }
  return Wrapped(Install("0600", paths_.stagedConfig, paths_.keepalived),
                 "install keepalived config");
}

Status LocalHaGeneratedConfigNode::Rollback() {
  // Both files are put back whatever happens to the first.
  std::vector<Error> failures;
  if (Status st =
          Wrapped(Install("0710", paths_.backupChecker, paths_.checker), "restore service-check");
      !st) {
    failures.push_back(st.error());
  }
  if (Status st = Wrapped(Install("0600", paths_.backupConfig, paths_.keepalived),
                          "restore keepalived config");
      !st) {
    failures.push_back(st.error());
  }
  if (MaybeError joined = JoinErrors(failures)) return Fail(*joined);
  return Ok();
}

Status LocalHaGeneratedConfigNode::Reload() {
  // A stopped keepalived reads the new files when it starts.
  if (!RunCmd("systemctl", {"is-active", "--quiet", "keepalived"})) return Ok();
  return RunCmd("systemctl", {"reload", "keepalived"});
}

// Results are dropped because after a failed Prepare some of the four files may never have been
// made. The directory is removed after them.
void LocalHaGeneratedConfigNode::Cleanup() {
  for (const std::string* path : {&paths_.stagedChecker, &paths_.stagedConfig,
                                  &paths_.backupChecker, &paths_.backupConfig}) {
    (void)sys().fs->Remove(*path);
  }
  (void)sys().fs->Remove(paths_.tempDir);
}

}  // namespace nvx
