/*
 * Builds login strings for a peer and turns them into SSH access. getSshClient always opens a
 * library connection, while getSshWrapper does so only when it has a password and otherwise just
 * probes whether key login works. Both wrap the cause of a failure in a message of their own.
 */
#include "peer/peer_connect.h"

#include "peer/current_user.h"
#include "peer/ssh_address.h"
#include "utils/ip_address.h"
#include "utils/ssh_probe.h"

namespace nvx {
namespace {

// An empty password leaves out its colon as well, giving "user@host:port" instead of
// "user:password@host:port".
std::string Login(const std::string& user, const std::string& password, const std::string& host,
                  int port) {
  std::string login = user;
  if (!password.empty()) login += ":" + password;
  return login + "@" + FormatSshAddress(host, port);
}

}  // namespace

Result<SshClientWrapper> getSshWrapper(const std::string& password, const std::string& host,
                                       int port) {
  Result<LocalUser> me = CurrentUser();
  if (!me) return Fail(Error::Wrapf(me.error(), "get current user: {}", me.error()));
  // Stays null on the key path, which is how the return at the end tells the two cases apart.
  SshClientPtr client;
  if (!password.empty()) {
    Result<SshClientPtr> opened = GetSshClient(Login(me->name, password, host, port));
    if (!opened) {
      return Fail(Error::Wrapf(opened.error(), "SSH login failed: {}", opened.error()));
    }
    client = *opened;
  } else {
    SshProbe probe = IsSSHAvailable(me->name, NormalizeIPLiteral(host), port);
    if (!probe.available) {
      // The probe may report a refusal without an error, so a general cause stands in for it.
      Error cause = probe.error.value_or(Error("key login refused"));
      return Fail(Error::Wrapf(cause,
                               "peer {} is not accessible via SSH pubkey: {}\n use -peerpass to "
                               "specify SSH password of peer node.\n Or, setup passwordless "
                               "login with: ssh-copy-id {}\n ",
                               host, cause, host));
    }
  }
  return NewSshWrapper(client, client == nullptr, me->name, host, port);
}

Result<SshClientPtr> getSshClient(const std::string& user, const std::string& host,
                                  const std::string& password, int port,
                                  const SshConnectOptions& options) {
  std::string login = Login(user, password, host, port);
  Result<SshClientPtr> client = GetSshClient(login, options);
  // The login string holds the password in plain text, so it must pass through MaskedLogin before
  // it goes into a message.
  if (!client) {
    // The cause names the user and the address, never the password.
    return Fail(Error::Wrapf(client.error(), "connect {}: {}", MaskedLogin(login), client.error()));
  }
  return client;
}

}  // namespace nvx
