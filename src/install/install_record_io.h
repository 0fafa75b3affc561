// InstallArgs and the install record /etc/pavra2.conf, both ways: the
// arguments rebuilt from the record by every command after install-ha, and
// the record written on this node and, with node and peer addresses
// exchanged, on the peer.
//
// File mode: the installation leaves both copies 0644 (update-config's
// Persist writes 0640); the record holds no password and GetInstallRecord
// reads it with the process's own rights (a sudo execution user is not
// root), so both nodes get the readable mode.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"
#include "rt/install_record.h"

namespace nvx {

// The mode of /etc/pavra2.conf on both nodes.
inline constexpr mode_t kInstallRecordMode = 0644;

// Rebuilds the arguments from /etc/pavra2.conf: addresses,
// families, router id, priority (99 or 100, anything else 100), tuning
// values; normalised; a new VRRP password; the system facts when known;
// the HA admin account from the installed status script. The record's read
// error, the normalisation error and the status-script error come back
// unchanged.
Result<InstallArgs> recoverInstallArgs();

// The record the arguments describe (version and priority zero).
InstallRecord installRecordFromArgs(const InstallArgs& args);

// Writes installRecordFromArgs(args) to /etc/pavra2.conf (JSON, two-blank
// indent, mode 0644, through WriteFileByCmd) and returns the record, or the
// write error.
Result<InstallRecord> localSaveInstallArgs(const InstallArgs& args);

// The peer's copy of the record as JSON text: node and peer addresses
// exchanged at the top level and in each family, addresses normalised.
Result<std::string> getPeerInstallRecord(InstallRecord record);

// Saves the record here, then the peer's copy on the peer (ScpToPeer: 0644,
// root's). Best effort: the first failure ends it silently.
void saveInstallArgs(SshClient& client, const InstallArgs& args);
// The same through the wrapper (WriteToPeer: 0644, root's).
void updateInstallArgs(SshClientWrapper& peer, const InstallArgs& args);

}  // namespace nvx
