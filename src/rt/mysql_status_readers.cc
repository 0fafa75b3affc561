// Running the database script on this node or on the peer and reading its
// master and slave status.
#include <fmt/format.h>

#include "base/paths.h"
#include "rt/mysql_status.h"
#include "rt/node_info.h"
#include "rt/peer_status.h"
#include "rt/report_text.h"
#include "utils/command.h"

namespace nvx {
namespace {

// The script prints both statuses whatever its argument says.
Result<std::string> RunLocalScript(const char* argument) {
  std::string out;
  // A failed run returns only the error; anything gathered in out is dropped.
  Status run = RunCmdWithStdout(out, "bash", {paths::kMysqlStatusScript, argument});
  if (!run) return Fail(Error::Wrapf(run.error(), "pavra2-mysql: {}", run.error()));
  return out;
}

// The two address forms report failures differently: a peer from the node facts gets the run error
// with a hint about the SSH port, while an explicit address gets a "pavra2-mysql: peer failed"
// message.
Result<std::string> RunPeerScript(const std::string& peer, const char* argument) {
  if (peer.empty()) {
    Result<NodeInfo> facts = GetNodeInfo();
    if (!facts) return Fail(facts.error());
    PeerScriptRun run =
        ShowPeerStatusWithRole(facts->PeerIp, paths::kMysqlStatusScript, argument, false);
    if (run.error) {
      return Fail(WithSshPortHint(*run.error, facts->PeerIp));
    }
    return run.out;
  }
  PeerScriptRun run = ShowPeerStatusWithRole(peer, paths::kMysqlStatusScript, argument, false);
  if (run.error) {
    // The peer's own words come first, then the run error, then a fixed text, so the message never
    // ends without a cause.
    std::string why(TrimBlanks(run.err));
    if (why.empty()) why = run.error->message();
    if (why.empty()) why = "unknown error";
    return Fail(Error::Wrapf(*run.error, "pavra2-mysql: peer failed, {}", why));
  }
  return run.out;
}

}  // namespace

Result<MysqlMasterStatus> GetMysqlMasterStatus(SshClientWrapper* wrapper, bool remote) {
  // The parser runs only on success; an error passes through map unchanged.
  if (!remote) return RunLocalScript("master").map(ParseMysqlMasterStatus);
  // The check follows the local branch, so local callers may pass null.
  if (wrapper == nullptr) return Failf("remote pavra2-mysql: no connection to the peer");
  SshOutput out =
      wrapper->GetOutputWithSudo(fmt::format("bash {} master", paths::kMysqlStatusScript), true,
                                 false);
  // Output that came with an error is not parsed, so a partial listing cannot pass for a status.
  if (out.error) return Fail(Error::Wrapf(*out.error, "remote pavra2-mysql: {}", *out.error));
  return ParseMysqlMasterStatus(out.output);
}

Result<MysqlSlaveStatus> GetMysqlSlaveStatus() {
  return RunLocalScript("slave").map(ParseMysqlSlaveStatus);
}

Result<MysqlMasterStatus> GetPeerMysqlMasterStatus(const std::string& peer) {
  return RunPeerScript(peer, "master").map(ParseMysqlMasterStatus);
}

Result<MysqlSlaveStatus> GetPeerMysqlSlaveStatus(const std::string& peer) {
  return RunPeerScript(peer, "slave").map(ParseMysqlSlaveStatus);
}

}  // namespace nvx
