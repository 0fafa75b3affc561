// The platform's installer as upgrade-mn hands it to the nodes: which kind
// it is (the self-extracting installer.bin or an ISO image that carries an
// upgrade script), the scripts taken out of an image, and the upgrade
// command lines for this node and the peer.
//
// The installer takes the database root password on its own command line
// (-P) only. The password reaches that one command line and no other: here
// the shell that starts the installer gets it in its environment, on the
// peer it reads it from a private file that it removes at once. Logged and
// shown command lines carry "******" in its place.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "peer/ssh_wrapper.h"

namespace nvx {

// Where an image's scripts are copied to, in the current directory of
// the tool here and of the SSH login on the peer.
inline constexpr char kIsoUpgradeScript[] = "./nimvex-upgrade";
inline constexpr char kIsoCheckScript[] = "./check";

// True for an ISO image: anything whose first byte is not "#". An open or
// read error (an empty file included) is the error.
Result<bool> installerIsIso(const std::string& path);

// Mounts the image on a new directory "nxdvd..." in the temporary
// directory, copies scripts/nimvex-upgrade and scripts/check to the current
// directory, unmounts and removes the directory. Only a failed mount is
// reported ("mount ISO: CAUSE"); a copy that failed shows when the script
// runs.
Status extractUpgradeScript(const std::string& image);

struct UpgradeInstaller {
  std::string path;
  bool iso = false;
  bool skipPjnum = false;
  bool grayscale = false;
  // Trimmed; empty gives no -P.
  std::string password;
};

// A command run under sudo: its words, the password among them at
// passwordAt when there is one.
struct InstallerCommand {
  std::vector<std::string> words;
  std::string password;
  size_t passwordAt = 0;

  // The words joined by blanks, the password shown as "******".
  std::string Display() const;
};

InstallerCommand LocalUpgradeCommand(const UpgradeInstaller& installer,
                                     const std::string& local_ip);
InstallerCommand RemoteUpgradeCommand(const UpgradeInstaller& installer,
                                      const std::string& peer_ip);

// Runs the command here under sudo, its output on the terminal.
Status RunLocalUpgrade(const InstallerCommand& command);
// Runs it on the peer with RunSudoCommandEx, its output on the terminal.
Status RunRemoteUpgrade(SshClientWrapper& peer, const InstallerCommand& command);

// Runs argv here with standard output and standard error on the terminal.
Status RunOnTerminal(std::vector<std::string> argv);

}  // namespace nvx
