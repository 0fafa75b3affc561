/*
 * Prepares my.cnf on both database nodes and restarts the servers. updateDbConfig works out the
 * ids from the local file, rewrites that file in place, has generateRemoteMyCnf build the peer's
 * version in a local temporary file, copies the result over and restarts mariadb on both. On each
 * side the slave status is turned into a relay_log setting that is handed to UpdateLocalMyCnf
 * along with the ids. The first failing step ends the run, and its error is wrapped with the
 * step's name.
 */
#include "install/my_cnf_setup.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "peer/ssh_session.h"
#include "utils/my_cnf.h"

namespace nvx {
namespace {

constexpr std::string_view kRelayBin = "-relay-bin";

// The forced terminal of password-less mode ends every line in "\r\n".
std::string WithoutCarriageReturns(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "\r" directly before "\n" is dropped: "a\r\nb\r" becomes "a\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// A file that is removed when the object goes.
struct RemoveOnExit {
  std::string path;
  // A destructor has no way to report a failed removal, so the result is dropped.
  ~RemoveOnExit() { (void)sys().fs->Remove(path); }
};

}  // namespace

std::string relayLogBaseName(std::string_view relay_log_file) {
  size_t marker = relay_log_file.find(kRelayBin);
  if (marker != std::string_view::npos) {
    return std::string(relay_log_file.substr(0, marker)) + std::string(kRelayBin);
  }
  // A base name chosen without the usual suffix: the name before the
  // numbered extension.
  size_t dot = relay_log_file.rfind('.');
  // No dot, nothing before the dot or nothing after it: there is no base name to take.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == relay_log_file.size()) return "";
  // The extension must be all digits: "replica.000007" gives "replica", while "replica.log" gives
  // an empty name.
  for (char c : relay_log_file.substr(dot + 1)) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(relay_log_file.substr(0, dot));
}

std::map<std::string, std::string> relayLogPrecedence(const Result<MysqlSlaveStatus>& status) {
  std::map<std::string, std::string> precedence;
  // An unreadable status is not an error for the caller. The map stays empty and the recommended
  // relay-log name applies.
  if (!status || status->Relay_Log_File.empty()) return precedence;
  std::string base = relayLogBaseName(status->Relay_Log_File);
  if (!base.empty()) precedence["relay_log"] = base;
  return precedence;
}

Result<std::string> generateRemoteMyCnf(SshClientWrapper& peer, int server_id, int offset,
                                        const std::string& path, const std::string& peer_ip) {
  // Checked before the path is put into a command for the peer.
  if (Status safe = CheckRemotePath(path); !safe) {
    return Fail(Error::Wrapf(safe.error(), "read remote my.cnf: {}", safe.error()));
  }
  SshOutput read = peer.GetOutputWithSudo("cat " + ShellQuote(path), true, false);
  if (read.error) return Fail(Error::Wrapf(*read.error, "read remote my.cnf: {}", *read.error));
  std::string text = peer.pwless() ? WithoutCarriageReturns(std::move(read.output))
                                   : std::move(read.output);

  Result<std::string> temp = sys().fs->MakeTempFile(paths::kTempDir, "my.cnf", 0600);
  if (!temp) return Fail(temp.error());
  // Declared right after the file exists, so the early returns below remove it too. The final
  // ReadFile fills the return value before this object is destroyed.
  RemoveOnExit remove{*temp};
  if (Status written = sys().fs->WriteFile(*temp, text, 0600); !written) {
    return Fail(written.error());
  }

  std::map<std::string, std::string> precedence =
      relayLogPrecedence(GetPeerMysqlSlaveStatus(peer_ip));
  if (Status updated = UpdateLocalMyCnf(server_id, offset, *temp, &precedence); !updated) {
    return Fail(updated.error());
  }
  return sys().fs->ReadFile(*temp);
}

Status updateDbConfig(bool install, const InstallArgs& args, SshClientWrapper& peer) {
  // Has to come before the local rewrite, because the ids are derived from the file that the
  // rewrite changes.
  Result<dbConfigStruct> ids = GetDbConfigStruct(install, args.mysqlConfigFile);
  if (!ids) return Fail(Error::Wrapf(ids.error(), "getDbConfig: {}", ids.error()));

  std::map<std::string, std::string> precedence = relayLogPrecedence(GetMysqlSlaveStatus());
  Status local =
      UpdateLocalMyCnf(ids->LocalSvrId, ids->LocalIncOffset, args.mysqlConfigFile, &precedence);
  if (!local) return Fail(Error::Wrapf(local.error(), "update local my.conf: {}", local.error()));

  // The peer gets the other pair of values: when this node is server 1 with offset 1, the peer's
  // file is built with 2 and 2.
  Result<std::string> remote = generateRemoteMyCnf(peer, ids->RmtSvrId, ids->RmtIncOffset,
                                                   args.mysqlConfigFile, args.slaveIp);
  if (!remote) {
    return Fail(Error::Wrapf(remote.error(), "generate remote my.conf: {}", remote.error()));
  }
  if (Status written = peer.WriteToPeer(*remote, args.mysqlConfigFile); !written) {
    return Fail(Error::Wrapf(written.error(), "write remote my.conf: {}", written.error()));
  }
  // Comes last, so that both servers start with their finished files. If an earlier step fails,
  // neither is restarted, though the local file may already be rewritten.
  if (Status restarted = peer.RunLocallyAndRemotely("systemctl", {"restart", "mariadb"});
      !restarted) {
    return Fail(Error::Wrapf(restarted.error(), "restart DB failed: {}", restarted.error()));
  }
  return Ok();
}

}  // namespace nvx
