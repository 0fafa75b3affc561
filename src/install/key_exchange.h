// Key login between the nodes for the execution user, both ways: each
// node's public key in the other's authorized keys and each node's host
// keys in the other's known hosts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"

namespace nvx {

// getRemotePubkey, then sendLocalPubKey; the first error is returned.
Status doSshCopyId(const InstallArgs& args, SshClient& client);

// The peer login user's key (made when missing) into execUser's
// authorized keys here, and the peer's host keys, read over the session,
// into execUser's known hosts here. "get remote pubkey: CAUSE", "invalid
// remote pubkey", "look up user USER failed: CAUSE", "open authorized
// keys: CAUSE", "write authorized keys: CAUSE", "write known hosts:
// STDERR: CAUSE".
Status getRemotePubkey(SshClient& client, const InstallArgs& args);

// execUser's key here (made when missing) into the peer login user's
// authorized keys, and this node's host keys into the peer login user's
// known hosts. "look up user USER failed: CAUSE", "read public key: CAUSE",
// "write remote authorized keys: CAUSE", "write remote known hosts:
// CAUSE".
Status sendLocalPubKey(SshClient& client, const InstallArgs& args);

// A local account as the user database has it.
struct PasswdUser {
  std::string name;
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account named `name` in the user database. "user: unknown user NAME".
Result<PasswdUser> LookupPasswdUser(const std::string& name);

// Stands in for the user database while the object lives, for tests.
using PasswdLookup = std::function<Result<PasswdUser>(const std::string& name)>;
class ScopedPasswdLookup {
 public:
  explicit ScopedPasswdLookup(PasswdLookup lookup);
  ~ScopedPasswdLookup();
  ScopedPasswdLookup(const ScopedPasswdLookup&) = delete;
  ScopedPasswdLookup& operator=(const ScopedPasswdLookup&) = delete;

 private:
  PasswdLookup saved_;
};

}  // namespace nvx
