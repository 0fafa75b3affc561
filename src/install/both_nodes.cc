/*
 * Runs a script on this node through sudo bash and on the peer over SSH in two threads, then folds
 * the two outcomes into one Status.
 */
#include "install/both_nodes.h"

#include <fmt/format.h>

#include <thread>

#include "peer/ssh_session.h"
#include "utils/command.h"

namespace nvx {
namespace {

Status RunLocalScript(const std::string& script) {
  Bash bash;
  bash.Script = script;
  bash.Sudo = true;
  Bash::Outcome run = bash.RunWithReturn();
  if (!run.error) return Ok();
  // Output is only used to explain a failure: stderr first, stdout if stderr is empty, and the
  // bare run error if neither says anything.
  std::string detail = run.stderr_text.empty() ? run.stdout_text : run.stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (detail.empty()) return Fail(*run.error);
  return Fail(Error::Wrapf(*run.error, "{}: {}", *run.error, detail));
}

}  // namespace

Status RunOnBothNodes(SshClient& client, const std::string& script) {
  Status local, remote;
  std::thread local_task([&] { local = RunLocalScript(script); });
  std::thread remote_task([&] { remote = RunSshScript(client, script); });
  // Both joins come before either status is read, because the threads write these locals by
  // reference.
  local_task.join();
  remote_task.join();
  if (!local) {
    return Fail(Error::Wrapf(local.error(), "local command: {}: {}", script, local.error()));
  }
  if (!remote) {
    return Fail(Error::Wrapf(remote.error(), "remote command: {}: {}", script, remote.error()));
  }
  return Ok();
}

}  // namespace nvx
