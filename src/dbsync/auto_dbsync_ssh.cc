// The pipeline's connections to the peer: by key, as the install's
// execution user, at the record's SSH port.
#include <fmt/format.h>

#include "dbsync/auto_dbsync.h"
#include "peer/ssh_address.h"
#include "rt/peer_status.h"
#include "utils/ssh_probe.h"

namespace nvx {
namespace {

// A record port of 0 stands for the default, so peer fd00::2 with port 0 becomes [fd00::2]:22,
// while 2222 is kept.
int PeerPort(const InstallRecord& record) {
  return record.PeerPort == 0 ? kDefaultSshPort : record.PeerPort;
}

}  // namespace

std::string AutoSyncPeerAddress(const NodeInfo& facts, const InstallRecord& record) {
  return FormatSshAddress(facts.PeerIp, PeerPort(record));
}

// An empty ExecUser falls back to the account running the process, so the login name is not left
// blank.
std::string AutoSyncUser(const InstallRecord& record) {
  return record.ExecUser.empty() ? CurrentUserNameOrRoot() : record.ExecUser;
}

Result<SshClientPtr> getSshClientForAutoSync(const NodeInfo& facts, const InstallRecord& record) {
  return GetSshClient(AutoSyncUser(record) + "@" + AutoSyncPeerAddress(facts, record));
}

Result<SshClientWrapper> getSshWrapperForAutoSync(const NodeInfo& facts,
                                                  const InstallRecord& record) {
  std::string user = AutoSyncUser(record);
  // The key login is probed before the wrapper is built, so a refusal ends here with an error that
  // names user and address.
  SshProbe probe = IsUserHostSSHAvailable(user, facts.PeerIp, PeerPort(record));
  if (!probe.available) {
    return Failf("SSH passwordless login not available for {}@{}", user,
                 AutoSyncPeerAddress(facts, record));
  }
  return NewSshWrapper(nullptr, true, user, facts.PeerIp, PeerPort(record));
}

}  // namespace nvx
