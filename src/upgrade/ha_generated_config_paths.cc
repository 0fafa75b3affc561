/*
 * Works out where a node's live, staged and backup files are, and creates the temporary directory
 * that holds the last two kinds. Both factories run mktemp, here or on the peer, trim its output,
 * and accept it only as a single line that passes IsUpgradeTempDir. The accepted directory then
 * goes to haGeneratedConfigPathsIn, which fills in the rest.
 */
#include "upgrade/ha_generated_config_paths.h"

#include "base/paths.h"
#include "base/quote.h"
#include "rt/report_text.h"
#include "rt/temp_file.h"
#include "scripts/deploy_paths.h"
#include "scripts/keepalived_conf.h"
#include "utils/command.h"

namespace nvx {
namespace {

// An absolute directory right under `parent` whose name has the prefix.
bool IsUpgradeTempDir(std::string_view path, std::string_view parent) {
  // The length test comes first so that indexing at parent.size() stays in range. With parent
  // "/tmp", the path "/tmp/" has 5 characters, not more than 4 + 1, and is refused for its empty
  // name.
  if (path.size() <= parent.size() + 1 || path.substr(0, parent.size()) != parent ||
      path[parent.size()] != '/') {
    return false;
  }
  std::string_view name = path.substr(parent.size() + 1);
  // sizeof counts the terminating zero, so one is taken off.
  return name.find('/') == std::string_view::npos &&
         name.substr(0, sizeof kUpgradeTempPrefix - 1) == kUpgradeTempPrefix;
}

}  // namespace

haGeneratedConfigPaths haGeneratedConfigPathsIn(const std::string& dir) {
  return {dir,
          ToolBinPath(kServiceCheckScriptName),
          paths::kKeepalivedConf,
          dir + "/service-check.new",
          dir + "/keepalived.conf.new",
          dir + "/service-check.old",
          dir + "/keepalived.conf.old"};
}

Result<haGeneratedConfigPaths> newLocalHaGeneratedConfigPaths() {
  // mktemp makes the directory owner-only.
  const std::string parent = TempDirectory();
  ShellCmd mktemp = NewCmd("mktemp", {"-d", parent + "/" + kUpgradeTempPrefix + "XXXXXX"});
  Result<std::string> made = mktemp.Output();
  if (!made) {
    // What mktemp wrote to its error stream says more than the exit status, so it goes in front
    // when present.
    std::string detail(TrimBlanks(mktemp.errb()));
    Error cause = detail.empty() ? made.error() : Error::Wrap(detail, made.error());
    return Fail(Error::Wrapf(cause, "create local upgrade temp directory: {}", cause));
  }
  // Everything the refresh stages and removes lives below it.
  std::string_view dir = TrimBlanks(*made);
  if (dir.find_first_of("\r\n") != std::string_view::npos || !IsUpgradeTempDir(dir, parent)) {
    return Failf("unexpected local upgrade temp directory {}", Quote(dir));
  }
  // dir is only a view into the command's output, so it is copied before that goes away.
  return haGeneratedConfigPathsIn(std::string(dir));
}

Result<haGeneratedConfigPaths> newRemoteHaGeneratedConfigPaths(SshClientWrapper& wrapper) {
  SshOutput made = wrapper.GetOutputWithSudo(
      std::string("mktemp -d /tmp/") + kUpgradeTempPrefix + "XXXXXX", false, false);
  if (made.error) {
    return Fail(Error::Wrapf(*made.error, "create peer upgrade temp directory: {}", *made.error));
  }
  std::string_view dir = TrimBlanks(made.output);
  // Checked against a fixed "/tmp", since this machine's TMPDIR says nothing about the peer.
  if (dir.find_first_of("\r\n") != std::string_view::npos || !IsUpgradeTempDir(dir, "/tmp")) {
    return Failf("unexpected peer upgrade temp directory {}", Quote(dir));
  }
  return haGeneratedConfigPathsIn(std::string(dir));
}

}  // namespace nvx
