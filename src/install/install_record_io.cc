/*
 * Turns the install record into the InstallArgs that commands work with, and arguments back into a
 * record stored on both nodes. Recovery copies the record's fields, normalises them, then adds a
 * fresh VRRP password, the system facts and the admin account. Saving writes this node's record
 * first and derives the peer's copy from the record just written, so both describe the same pair.
 * The two directions copy field by field, so a field added to one has to be added to the other to
 * survive a save and a recovery.
 */
#include "install/install_record_io.h"

#include <fmt/format.h>

#include <utility>

#include "base/paths.h"
#include "base/shell.h"
#include "install/install_args_rules.h"
#include "peer/ssh_session.h"
#include "rt/replication_credentials.h"
#include "rt/sys_info.h"
#include "utils/file_ops.h"
#include "utils/random.h"

namespace nvx {
namespace {

// The HA admin account's user name.
constexpr char kHaAdminUser[] = "nimvex_ha";

// A disabled section becomes an absent family, so its stored addresses are not carried into the
// arguments. MasterIp is the record's NodeIp, the address of the node holding the record, and not
// a sign of which node has the VIP.
std::optional<HaAddressFamily> FamilyFromRecord(const std::optional<HaAddressFamilyRecord>& r,
                                                const std::string& record_nic) {
  if (!r || !r->Enabled) return std::nullopt;
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = r->VirtualIP;
  f.MasterIp = r->NodeIp;
  f.PeerIp = r->PeerIp;
  f.Gateway = r->Gateway;
  f.Cidr = r->Cidr;
  // A section written without its interface is on the record's one.
  f.Nic = r->Nic.empty() ? record_nic : r->Nic;
  return f;
}

// Enabled is copied as it is, so a family that is present but disabled is written out, and
// FamilyFromRecord then reads it as absent.
std::optional<HaAddressFamilyRecord> RecordFromFamily(const std::optional<HaAddressFamily>& f) {
  if (!f) return std::nullopt;
  HaAddressFamilyRecord r;
  r.Enabled = f->Enabled;
  r.VirtualIP = f->VirtualIP;
  r.NodeIp = f->MasterIp;
  r.PeerIp = f->PeerIp;
  r.Gateway = f->Gateway;
  r.Cidr = f->Cidr;
  r.Nic = f->Nic;
  return r;
}

}  // namespace

Result<InstallArgs> recoverInstallArgs() {
  // 1. The record.
  Result<InstallRecord> record = GetInstallRecord(paths::kInstallRecord);
  if (!record) return Fail(record.error());
  const InstallRecord& r = *record;

  // 2. Top-level values.
  InstallArgs a;
  a.masterIp = r.NodeIp;
  a.slaveIp = r.PeerIp;
  a.slavePort = r.PeerPort;
  a.VirtualIP = r.VirtualIP;
  a.Nic = r.Nic;
  a.Gateway = r.Gateway;
  a.DataLink = r.DataLink;
  a.cidr = r.Cidr;
  a.vrid = r.Vrid;
  a.Repo = r.Repo;
  a.execUser = r.ExecUser;
  a.checkInterval = r.CheckInterval;
  a.checkTimeout = r.CheckTimeout;
  a.checkRetries = r.CheckRetries;
  a.baseInterval = r.BaseInterval;
  a.maxInterval = r.MaxInterval;
  a.flushBinLogInterval = r.FlushBinLogInterval;

  // 3. Priority.
  int priority = r.GetInitialPriority();
  // A read priority of 150 or 0 becomes 100, which keeps the pair on 100 and 99.
  a.priority = (priority == 100 || priority == 99) ? priority : 100;

  // 4. The primary family's name.
  Result<std::string> family = addressFamilyName(r.NodeIp);
  // An address whose family can't be named does not end recovery here; the name just stays empty.
  a.primaryFamily = family ? *family : "";

  // 5. Families; without any, normalisation builds one from the top level.
  a.IPv4 = FamilyFromRecord(r.IPv4, r.Nic);
  a.IPv6 = FamilyFromRecord(r.IPv6, r.Nic);

  // 6.
  if (Status s = normalizeInstallArgs(a); !s) return Fail(s.error());

  // 7. A new VRRP password.
  a.vrrpAuthPass = RandomString(16);

  // 8. System facts, when known.
  if (Result<SysInfo> info = GetSysInfo()) {
    a.pkgManager = info->PkgManager;
    a.mysqlConfigFile = info->MysqlConfigFile;
    a.iptablesRuleFile = info->IptablesRuleFile;
  }

  // 9. The HA admin account.
  Result<MysqlCredentials> admin = GetMysqlReplicationCredentials();
  // The system facts may be missing, but without this account recovery fails.
  if (!admin) return Fail(admin.error());
  // Only the password comes from the status script; the user name is the constant.
  a.admUser = BasicCredential{kHaAdminUser, admin->password};
  return a;
}

InstallRecord installRecordFromArgs(const InstallArgs& args) {
  InstallRecord r;
  r.NodeIp = args.masterIp;
  r.PeerIp = args.slaveIp;
  r.PeerPort = args.slavePort;
  if (args.IPv4) {
    r.VirtualIP = args.IPv4->VirtualIP;
  } else if (args.IPv6) {
    r.VirtualIP = args.IPv6->VirtualIP;
  } else {
    r.VirtualIP = args.VirtualIP;
  }
  r.Nic = args.Nic;
  r.Gateway = args.Gateway;
  r.DataLink = args.DataLink;
  r.IPv4 = RecordFromFamily(args.IPv4);
  r.IPv6 = RecordFromFamily(args.IPv6);
  r.Vrid = args.vrid;
  r.Cidr = args.cidr;
  r.Repo = args.Repo;
  r.ExecUser = args.execUser;
  r.CheckInterval = args.checkInterval;
  r.CheckTimeout = args.checkTimeout;
  r.CheckRetries = args.checkRetries;
  r.BaseInterval = args.baseInterval;
  r.MaxInterval = args.maxInterval;
  r.FlushBinLogInterval = args.flushBinLogInterval;
  // Comes after the families are copied in, so that their addresses are normalised too:
  // "[fd00::12]" is stored as "fd00::12".
  r.NormalizeIPLiterals();
  return r;
}

Result<InstallRecord> localSaveInstallArgs(const InstallArgs& args) {
  InstallRecord record = installRecordFromArgs(args);
  if (Status s = WriteFileByCmd(paths::kInstallRecord, record.ToJson(), kInstallRecordMode); !s) {
    return Fail(s.error());
  }
  return record;
}

// Works on its own copy, so the caller's record keeps this node's view. The VIP, interface and
// gateway are the same on both nodes and stay put.
Result<std::string> getPeerInstallRecord(InstallRecord record) {
  std::swap(record.NodeIp, record.PeerIp);
  if (record.IPv4) std::swap(record.IPv4->NodeIp, record.IPv4->PeerIp);
  if (record.IPv6) std::swap(record.IPv6->NodeIp, record.IPv6->PeerIp);
  record.NormalizeIPLiterals();
  return record.ToJson();
}

// A failed local write returns before the peer is contacted.
void saveInstallArgs(SshClient& client, const InstallArgs& args) {
  Result<InstallRecord> record = localSaveInstallArgs(args);
  if (!record) return;
  Result<std::string> peer = getPeerInstallRecord(*record);
  if (!peer) return;
  // Root's with this node's mode, as WriteFileByCmd leaves it here.
  (void)ScpToPeer(client, *peer, paths::kInstallRecord, {kInstallRecordMode, "root:root"});
}

void updateInstallArgs(SshClientWrapper& peer, const InstallArgs& args) {
  Result<InstallRecord> record = localSaveInstallArgs(args);
  if (!record) return;
  Result<std::string> bytes = getPeerInstallRecord(*record);
  if (!bytes) return;
  (void)peer.WriteToPeer(*bytes, paths::kInstallRecord);
}

}  // namespace nvx
