/*
 * Creates dump files, names backups by time and runs mysqldump, on the peer through an ssh script
 * or on this node under sudo. The two runs share the shell pieces of rt/db_password.h, and both
 * report failure as a Status, which finishPrint can turn into the verdict of a progress line.
 */
#include "rt/db_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/shell.h"
#include "base/system.h"
#include "peer/console.h"
#include "peer/ssh_session.h"
#include "rt/colour.h"
#include "rt/db_password.h"
#include "rt/report_text.h"
#include "utils/command.h"
#include "utils/timestamp.h"

namespace nvx {
namespace {

uint64_t RandomNumber() {
  std::string bytes = sys().random->Bytes(sizeof(uint64_t));
  uint64_t n = 0;
  // Copies at most eight bytes; a shorter answer leaves the other bytes of n zero.
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
  return n;
}

}  // namespace

Status finishPrint(Status result) {
  if (result) {
    green("    [OK]\n");
  } else {
    red("   [FAILED]\n");
  }
  return result;
}

Result<TempFile> GetTempFile(const std::string& dir, const std::string& suffix) {
  std::string where = dir;
  if (!dir.empty()) {
    Result<FileInfo> info = sys().fs->Stat(dir);
    if (!info) return Fail(info.error());
    if (!info->is_directory()) return Failf("{} is not a dir", dir);
  } else {
    where = TempDirectory();
  }
  for (;;) {
    std::string path = fmt::format("{}/nx.mysql.{}", where, RandomNumber());
    if (!suffix.empty()) path += "." + suffix;
    // With O_EXCL an existing name, even a symbolic link, fails with EEXIST instead of being
    // opened. That error alone draws another number; any other one ends the loop.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(path, fd);
    if (errno != EEXIST) return Failf("open {}: {}", path, std::strerror(errno));
  }
}

Result<std::string> GetDbBackupPath(const std::string& dir) {
  return fmt::format("{}/nimvex-backup-db-{}.gz", dir.empty() ? "/tmp" : dir, NowRFC3339());
}

std::string DbUser(const std::vector<std::string>& users) {
  if (!users.empty() && !users[0].empty()) return users[0];
  return "root";
}

Status BackupSlaveDBs(SshClient& client, const std::string& password, const std::string& path,
                      bool print, const std::vector<std::string>& users) {
  // The script reads the password as one line, so one with a line end would arrive cut off. It is
  // refused before anything is shown or sent.
  if (Status ok = CheckDbPassword(password); !ok) return ok;
  std::string user = DbUser(users);
  if (print) {
    // The line is built without the password; masking covers a user name or path that happens to
    // contain it.
    WriteStdout(MaskPassword(
        fmt::format("mysqldump --all-databases --single-transaction --quick --user={} | gzip > {}",
                    user, path),
        {password}));
  }
  // The backup holds every account's password hash: readable by root only.
  std::string script = "set -o pipefail; umask 077\n" + DbPasswordFunction() +
                       ReadDbPasswordLine() + DbClientWords("mysqldump") +
                       " --all-databases --single-transaction --quick --user=" + ShellQuote(user) +
                       " | gzip > " + ShellQuote(path);
  std::istringstream nothing;
  PasswordFirstInput input(password, nothing);
  // Without pipefail in the script the status would be gzip's, and a failed mysqldump would pass
  // for a backup.
  Result<std::string> dumped = GetSshScriptOutput(client, input, script, true);
  if (!dumped) return Fail(dumped.error());

  Result<std::string> size = GetSshScriptOutput(client, "", "stat -c %s " + ShellQuote(path), true);
  if (size && !TrimBlanks(*size).empty()) {
    WriteStdout(fmt::format("    [remote backup: {}, size: {} bytes]", path, TrimBlanks(*size)));
  }
  if (!size) return Fail(size.error());
  return Ok();
}

Status BackupSlaveDBs(const InstallArgs& args, SshClient& client, const std::string& path,
                      bool print) {
  return BackupSlaveDBs(client, args.DbRootPass, path, print);
}

Status DumpLocalDatabases(const std::string& user, const std::string& password,
                          const std::vector<std::string>& options, const std::string& path) {
  std::string line = DbPasswordFunction() + "exec " + DbClientWords("mysqldump");
  for (const std::string& o : options) line += " " + ShellQuote(o);
  line += " " + ShellQuote("--user=" + user);
  // sudo normally resets the environment, so the variable is kept by name; without it the option
  // file would name an empty password.
  ShellCmd cmd =
      NewCmd("sudo", {std::string("--preserve-env=") + kDbPasswordEnv, "bash", "-c", line});
  cmd.SetEnv(kDbPasswordEnv, password);
  cmd.SetStdoutFile(path);
  if (MaybeError error = cmd.Run()) {
    // What mysqldump said follows the run's error, masked in case it quotes the password.
    std::string said(TrimBlanks(cmd.errb()));
    if (said.empty()) return Fail(*error);
    return Fail(Error::Wrapf(*error, "{}: {}", *error, MaskPassword(said, {password})));
  }
  return Ok();
}

}  // namespace nvx
