/*
 * Replaces the peer's database with this node's for db-sync, or, when a top count is given, prints
 * a table of sizes and stops there. doMysqlSync turns the flags into DbSyncOptions; doDbSync then
 * reads the install record and node facts, connects, checks the management node and takes both
 * dbsync locks before SyncData sends its first command to the peer. Cleanup hangs on AtExit
 * objects, which run in reverse order of declaration, so the place of a declaration is part of the
 * logic: the peer's replication restarts before the locks are released, and the peer's lock goes
 * before its connection closes.
 */
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "banner/text_table.h"
#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "dbsync/db_dump.h"
#include "dbsync/mn_check.h"
#include "install/db_client.h"
#include "install/install_record_io.h"
#include "pavra2/command_flags.h"
#include "pavra2/db_sync.h"
#include "pavra2/handlers.h"
#include "peer/console.h"
#include "peer/peer_connect.h"
#include "peer/ssh_session.h"
#include "peer/ssh_wrapper.h"
#include "rt/db_backup.h"
#include "utils/command.h"

namespace nvx::pavra2 {

// Defined in db_sync_locks.cc and repeated here by hand, so the signatures in both places must
// change together or the program won't link.
Result<LockRelease> TakeLocalDbsyncLock(const std::string& owner);
Result<LockRelease> TakePeerDbsyncLock(SshClientPtr client, const std::string& owner);

namespace {

// Runs the function when the scope ends, unless it was never armed.
class AtExit {
 public:
  AtExit() = default;
  // A copy would run the same cleanup a second time.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() {
    if (run_) run_();
  }
  // Replaces an earlier function without running it. Whatever the function captures by reference
  // must be declared before the guard, so that it still exists when the guard runs.
  void Arm(std::function<void()> run) { run_ = std::move(run); }

 private:
  std::function<void()> run_;
};

// Writes the low four bits, highest first: 6 gives "0110" and 12 gives "1100". Bits above 8 are
// dropped.
std::string Binary4(int mode) {
  std::string digits;
  for (int bit = 8; bit > 0; bit >>= 1) digits += (mode & bit) ? '1' : '0';
  return digits;
}

std::string BracketList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? " " : "") + names[i];
  return text + "]";
}

// Steps 8 to 17: the peer's replication stopped, the dump, the backup, the
// import and the single-run markers; the exit steps a and b on every way
// out once their step was reached.
Status SyncData(const DbSyncOptions& o, SshClient& client, SshClientWrapper& wrapper,
                const std::string& local_ip) {
  // A failed stop returns before the restart guard exists, so no start is sent in that case.
  if (Status st = ChangeSlaveReplication("stop", o.password, local_ip, wrapper, true); !st) {
    return st;
  }
  // Declared first in order to run last, after the tables are unlocked and the temporary file
  // object is gone.
  AtExit restart_replication;  // exit step b
  restart_replication.Arm(
      [&] { (void)ChangeSlaveReplication("start", o.password, local_ip, wrapper, true); });

  Result<TempFile> made = GetTempFile(TempDirectory());
  if (!made) return Fail(made.error());
  TempFile& dump = *made;
  // Armed before the export, so a dump that fails halfway also gets its unlock. It must stay below
  // the temporary file's declaration, because its function still closes that file.
  AtExit unlock_tables;  // exit step a
  unlock_tables.Arm([&] {
    dump.Close();
    (void)RunLocalSql({"root", o.password}, "UNLOCK TABLES;");
  });

  if (Status st = ExportMasterDatabase(dump, o.masterDumpDir, o.password, o.skipMode, {"root"});
      !st) {
    return st;
  }
  Result<std::string> backup = GetDbBackupPath(o.slaveBackupDir);
  if (!backup) return Fail(backup.error());
  // The backup comes before the import because the import overwrites what it saves; a failed
  // backup ends the run with the peer's data not yet replaced.
  if (!o.skipBackup) {
    if (Status st = BackupSlaveDatabase(*backup, o.password, client, {"root"}); !st) return st;
  }
  if (Status st = ImportDatabaseToSlave(client, o.password, o.drop, dump, {"root"}); !st) {
    return st;
  }
  // Reached after a successful import, so a failed one leaves the markers on both nodes. A failed
  // removal on the peer is an error, while the local one is ignored.
  if (Status st = RunSshCmdEx(client, "rm -rf " + ShellQuote(paths::kSingleRunMarker)); !st) {
    return Fail(Error::Wrapf(st.error(), "remove for remote script: {}", st.error()));
  }
  (void)RunCmd("rm", {"-rf", ShellQuote(paths::kSingleRunMarker)});
  return Ok();
}

}  // namespace

std::string DbSyncOwner(int64_t unix_seconds) { return fmt::format("db-sync-{}", unix_seconds); }

// The real functions behind the steps that doDbSync takes through its seams argument; the tests
// pass their own set instead.
DbSyncSeams RealDbSyncSeams() {
  DbSyncSeams s;
  s.installArgs = [] { return recoverInstallArgs(); };
  s.nodeInfo = [] { return GetNodeInfo(); };
  s.connect = [](const std::string& user, const std::string& host, const std::string& password,
                 int port) { return getSshClient(user, host, password, port); };
  s.checkMn = [](bool force, const NodeInfo& facts) { return CheckMnStatus(force, facts); };
  s.lockLocal = TakeLocalDbsyncLock;
  s.lockPeer = TakePeerDbsyncLock;
  return s;
}

Result<std::string> SkipModeUsage() {
  std::string text =
      "Skip mode, default is 0. The following are supported modes:\n\t0(0000): dump all tables";
  // Indexed by mode. A null entry (0, 1, 2 and 4) has no sum to show, so for 1, 2 and 4 the loop
  // lists the tables of that group; mode 3 prints "1 + 2".
  const char* combined[] = {nullptr, nullptr, nullptr, "1 + 2", nullptr, "1 + 4", "2 + 4",
                            "1 + 2 + 4"};
  for (int mode = 1; mode <= 7; ++mode) {
    std::string except = combined[mode] ? combined[mode] : BracketList(SkipGroupOfBit(mode));
    text += fmt::format("\n\t{}({}): dump tables, except: {}", mode, Binary4(mode), except);
  }
  return text;
}

std::string drawTableSize(const std::vector<TableSize>& rows) {
  banner::TextTable table({"Table", "Rows", "size"},
                          {banner::Align::kLeft, banner::Align::kLeft, banner::Align::kLeft}, 150);
  for (const TableSize& r : rows) table.AddRow({r[0], r[1], r[2]});
  return table.Render();
}

Status printMysqlTable(int count, const std::string& password) {
  Result<std::vector<TableSize>> rows = ShowTopSizeTables(count, "root", password);
  if (!rows) return Fail(rows.error());
  WriteStdout(drawTableSize(*rows));
  return Ok();
}

Status doDbSync(const DbSyncOptions& o, const DbSyncSeams& seams) {
  // Checked ahead of the top branch, since the size listing logs in to the database too.
  if (o.password.empty()) return Failf("missing args for -p");
  if (o.top > 0) return printMysqlTable(o.top, o.password);

  Result<InstallArgs> installed = seams.installArgs();
  if (!installed) {
    return Fail(Error::Wrapf(installed.error(), "retrieve install info: {}", installed.error()));
  }
  Result<NodeInfo> facts = seams.nodeInfo();
  if (!facts) return Fail(facts.error());
  // Must be set before connect runs and before checkMn gets the facts, as both read the port from
  // there.
  facts->PeerPort = installed->slavePort;

  // Used twice, for the working connection and for the one that carries the peer's lock. The
  // peer's password is masked in the message text.
  auto connect = [&]() -> Result<SshClientPtr> {
    Result<SshClientPtr> c =
        seams.connect(installed->execUser, facts->PeerIp, o.peerPass, facts->PeerPort);
    if (!c) {
      return Fail(Error::Wrapf(c.error(), "connect {}: {}", facts->PeerIp,
                               MaskPassword(c.error().message(), {o.peerPass})));
    }
    return c;
  };
  Result<SshClientPtr> client = connect();
  if (!client) return Fail(client.error());
  AtExit close_client;  // exit step d
  close_client.Arm([&] { (void)(*client)->Close(); });

  if (Status st = seams.checkMn(o.force, *facts); !st) return st;

  SshClientWrapper wrapper =
      NewSshWrapper(*client, false, installed->execUser, facts->PeerIp, facts->PeerPort);
  AtExit close_wrapper;  // exit step c
  close_wrapper.Arm([&] { (void)wrapper.Close(); });

  // While the peer's replication is stopped and its data replaced, the
  // service checks of both nodes must leave replication alone: both nodes'
  // dbsync locks are held until the replication runs again.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    sys().clock->Now().time_since_epoch())
                    .count();
  std::string owner = DbSyncOwner(now);
  // Taken before the peer's lock, so a refusal here returns without opening the second connection.
  Result<LockRelease> local_lock = seams.lockLocal(owner);
  if (!local_lock) {
    return Fail(Error::Wrapf(local_lock.error(), "take local dbsync lock: {}", local_lock.error()));
  }
  AtExit release_local;
  release_local.Arm(*local_lock);

  // The peer's lock gets its own connection, which stays open until release_peer has run.
  Result<SshClientPtr> lock_client = connect();
  if (!lock_client) return Fail(lock_client.error());
  AtExit close_lock_client;
  close_lock_client.Arm([&] { (void)(*lock_client)->Close(); });
  Result<LockRelease> peer_lock = seams.lockPeer(*lock_client, owner);
  if (!peer_lock) {
    return Fail(Error::Wrapf(peer_lock.error(), "take peer dbsync lock: {}", peer_lock.error()));
  }
  AtExit release_peer;
  release_peer.Arm(*peer_lock);

  // SyncData's own guards finish before it returns, so replication has been told to start while
  // both locks are still held.
  return SyncData(o, **client, wrapper, facts->LocalIp);
}

Status doMysqlSync(GlobalOpt& opt, const std::vector<std::string>& args) {
  Result<std::string> skip_usage = SkipModeUsage();
  if (!skip_usage) return Fail(skip_usage.error());
  cli::FlagSet flags = NewCommandFlags(opt, "db-sync");
  DbSyncOptions o;
  std::string* backup = flags.String("b", "", "Slave backup directory (default '/tmp/')");
  bool* drop = flags.Bool("d", false, "Drop slave DB first");
  std::string* dump_dir = flags.String("e", "", "Master backup file directory (default '/tmp/')");
  bool* force =
      flags.Bool("f", false, "Force overwrite peer DB even current node doesn't hold VIP");
  bool* skip_backup = flags.Bool("k", false, "Skip backup slave DB");
  std::string* password = flags.String("p", "", "Mysql root password");
  int* skip = flags.Int("s", 0, *skip_usage);
  std::string* peer_pass = flags.String("peerpass", "", "SSH password for peer node");
  int* top = flags.Int("top", 0, "Show top N tables in order of size");
  // The flag pointers are read after a successful parse; a failed one returns before a sync can
  // begin.
  if (Status parsed = flags.Parse(args); !parsed) return parsed;
  o.slaveBackupDir = *backup;
  o.drop = *drop;
  o.masterDumpDir = *dump_dir;
  o.force = *force;
  o.skipBackup = *skip_backup;
  o.password = *password;
  o.skipMode = *skip;
  o.peerPass = *peer_pass;
  o.top = *top;
  return doDbSync(o, RealDbSyncSeams());
}

}  // namespace nvx::pavra2
