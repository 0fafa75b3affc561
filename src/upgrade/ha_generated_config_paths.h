// The files one node works with during the refresh: the two live files and,
// in a temporary directory of the node's own, their staged and backup
// copies.
#pragma once

#include <string>

#include "base/error.h"
#include "peer/ssh_wrapper.h"

namespace nvx {

struct haGeneratedConfigPaths {
  std::string tempDir;
  std::string checker;     // the live service-check script
  std::string keepalived;  // the live keepalived.conf
  std::string stagedChecker;
  std::string stagedConfig;
  std::string backupChecker;
  std::string backupConfig;
};

// What the names of the temporary directories begin with.
inline constexpr char kUpgradeTempPrefix[] = "pavra2-upgrade.";

// The live files at their installed places, the others in `dir`.
haGeneratedConfigPaths haGeneratedConfigPathsIn(const std::string& dir);

// A new private directory in TMPDIR ("/tmp" when unset or empty) here.
// Errors: "create local upgrade temp directory: CAUSE", "unexpected local
// upgrade temp directory \"TEXT\"".
Result<haGeneratedConfigPaths> newLocalHaGeneratedConfigPaths();

// A new directory in the peer's /tmp, made as the SSH login user. Errors:
// "create peer upgrade temp directory: CAUSE", "unexpected peer upgrade temp
// directory \"TEXT\"".
Result<haGeneratedConfigPaths> newRemoteHaGeneratedConfigPaths(SshClientWrapper& wrapper);

}  // namespace nvx
