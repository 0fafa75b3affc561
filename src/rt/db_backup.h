// Dumps and backups of the platform's databases: the verdict that ends an
// operator's progress line, the private file a dump goes into, the name of
// the peer's backup and the backup itself. Passwords reach the shell that
// starts mysqldump through the environment here and through the first input
// line on the peer, and mysqldump in an option file of its own
// (rt/db_password.h), never on a command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"
#include "rt/temp_file.h"

namespace nvx {

// Ends a progress line: "    [OK]" in green without an error, "   [FAILED]"
// in red with one (each with a line end). Returns what it was given.
Status finishPrint(Status result);

// A new empty file, mode 0600, open for reading and writing, in `dir`
// (the system's temporary directory when empty): "nx.mysql." and a random
// number, then "." and the suffix when one is given. A name that exists is
// never reused. A given directory must exist ("DIR is not a dir" when it
// is something else).
Result<TempFile> GetTempFile(const std::string& dir, const std::string& suffix = "");

// "DIR/nimvex-backup-db-STAMP.gz" with "/tmp" for an empty directory and
// the compact time stamp of now (a trailing slash of DIR is kept, giving a
// double slash).
Result<std::string> GetDbBackupPath(const std::string& dir);

// The database user of the optional trailing list: its first element when
// present and not empty, else "root".
std::string DbUser(const std::vector<std::string>& users);

// Backs all databases of the peer up into `path` on the peer, gzip
// compressed, and reads back its size. With `print` the command (no
// password in it) is shown first, without a line end. A backup whose size
// cannot be read is a failed backup.
Status BackupSlaveDBs(SshClient& client, const std::string& password, const std::string& path,
                      bool print, const std::vector<std::string>& users = {});
// The same as root with the install's root password.
Status BackupSlaveDBs(const InstallArgs& args, SshClient& client, const std::string& path,
                      bool print);

// Runs mysqldump on this node (through sudo) with `options`, its standard
// output into `path`. Fails with the run's error and what mysqldump said.
Status DumpLocalDatabases(const std::string& user, const std::string& password,
                          const std::vector<std::string>& options, const std::string& path);

}  // namespace nvx
