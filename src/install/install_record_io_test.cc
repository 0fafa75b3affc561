/*
 * Checks recovery, saving and the peer's copy against a file system rooted in a temporary
 * directory, a fake command runner and a fake SSH client that keeps the calls it gets. kRecord and
 * kPeerRecord are compared as exact text, so a change to the JSON layout or to a field has to be
 * made in both. The saving tests recover arguments from kRecord, delete the file and save again,
 * which shows that nothing in the record is lost on the way. Failures are set up by giving the
 * runner or the SSH client a failing reply for a matching command.
 */
#include "install/install_record_io.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "base/paths.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

// A family as text, for comparisons with a readable failure.
std::string Show(const std::optional<HaAddressFamily>& f) {
  // A word for the empty case lets two optional families be compared in one expectation.
  if (!f) return "absent";
  return fmt::format("{{enabled={} vip={} me={} peer={} gw={} cidr={} nic={}}}", f->Enabled,
                     f->VirtualIP, f->MasterIp, f->PeerIp, f->Gateway, f->Cidr, f->Nic);
}

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeRunner;
using testing::FakeSshClient;
using testing::RootedFileSystem;

// A dual-stack record as installation writes it.
const char kRecord[] = R"({
  "nodeip": "172.20.0.3",
  "peerip": "172.20.0.4",
  "peerport": 2222,
  "dbvip": "172.20.0.2",
  "nic": "br_eth0",
  "gw": "172.20.0.1",
  "datalink": "eth1",
  "ipv4": {
    "enabled": true,
    "virtualIp": "172.20.0.2",
    "nodeIp": "172.20.0.3",
    "peerIp": "172.20.0.4",
    "gateway": "172.20.0.1",
    "cidr": "172.20.0.0/24",
    "nic": "br_eth0"
  },
  "ipv6": {
    "enabled": true,
    "virtualIp": "fd00:1::2",
    "nodeIp": "fd00:1::3",
    "peerIp": "fd00:1::4",
    "cidr": "fd00:1::/64",
    "nic": "br_eth0"
  },
  "vrid": 51,
  "dbnetwork": "172.20.0.0/24",
  "repo": "nimvex-local",
  "execUser": "admin",
  "version": 0,
  "checkInterval": "2",
  "checkTimeout": "11",
  "checkRetries": "4",
  "baseInterval": "31",
  "maxInterval": "121",
  "flushBinLogInterval": "3600"
})";

// The same record as the peer holds it.
const char kPeerRecord[] = R"({
  "nodeip": "172.20.0.4",
  "peerip": "172.20.0.3",
  "peerport": 2222,
  "dbvip": "172.20.0.2",
  "nic": "br_eth0",
  "gw": "172.20.0.1",
  "datalink": "eth1",
  "ipv4": {
    "enabled": true,
    "virtualIp": "172.20.0.2",
    "nodeIp": "172.20.0.4",
    "peerIp": "172.20.0.3",
    "gateway": "172.20.0.1",
    "cidr": "172.20.0.0/24",
    "nic": "br_eth0"
  },
  "ipv6": {
    "enabled": true,
    "virtualIp": "fd00:1::2",
    "nodeIp": "fd00:1::4",
    "peerIp": "fd00:1::3",
    "cidr": "fd00:1::/64",
    "nic": "br_eth0"
  },
  "vrid": 51,
  "dbnetwork": "172.20.0.0/24",
  "repo": "nimvex-local",
  "execUser": "admin",
  "version": 0,
  "checkInterval": "2",
  "checkTimeout": "11",
  "checkRetries": "4",
  "baseInterval": "31",
  "maxInterval": "121",
  "flushBinLogInterval": "3600"
})";

// After C++ unescaping the last line reads 'ha pass'\''x', the shell's way to put a single quote
// inside a quoted word. To a shell that is ha pass'x; the credentials reader also drops the blank,
// hence the hapass'x expected below.
const char kStatusScript[] =
    "#!/bin/bash\n"
    "MYSQL_USER='nimvex_ha'\n"
    "MYSQL_PASS='ha pass'\\''x'\n";

// Sets up a node that has the HA status script and apt but no install record; each test puts the
// record it needs. Commands and file access of the code under test go to runner_ and fs_.
class InstallRecordIoTest : public ::testing::Test {
 protected:
  InstallRecordIoTest() {
    // Makes the runner carry out file commands such as mv on fs_, so a save leaves a file the
    // tests can read back.
    ServeFileCommands(runner_, fs_);
    fs_.Put(paths::kHaStatusScript, kStatusScript, 0700);
    fs_.Put(paths::kApt, "");
    // The save moves its temporary file into /etc, so the directory has to be there even in tests
    // that put no record first.
    EXPECT_TRUE(fs_.MakeDirs("/etc", 0755));
  }

  // Looks at the file behind the rooted path and masks off the file type, leaving the permission
  // bits. The file must exist, as the result of Stat is used unchecked.
  mode_t ModeOf(const std::string& path) {
    return RealFileSystem().Stat(fs_.HostPath(path))->mode & 0777;
  }

  // The order of these members matters: fs_ needs the directory's path, and system_ takes the
  // addresses of runner_ and fs_. Destruction runs the other way, so system_ goes before the
  // objects it points to.
  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
};

// Covers the sources recovery draws on: the record, the system facts found through apt, and the
// account from the status script.
TEST_F(InstallRecordIoTest, RecoverRebuildsEveryField) {
  fs_.Put(paths::kInstallRecord, kRecord);
  Result<InstallArgs> a = recoverInstallArgs();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->masterIp, "172.20.0.3");
  EXPECT_EQ(a->slaveIp, "172.20.0.4");
  EXPECT_EQ(a->slavePort, 2222);
  EXPECT_EQ(a->VirtualIP, "172.20.0.2");
  EXPECT_EQ(a->Nic, "br_eth0");
  EXPECT_EQ(a->Gateway, "172.20.0.1");
  EXPECT_EQ(a->DataLink, "eth1");
  EXPECT_EQ(a->cidr, "172.20.0.0/24");
  EXPECT_EQ(a->vrid, 51);
  EXPECT_EQ(a->Repo, "nimvex-local");
  EXPECT_EQ(a->execUser, "admin");
  EXPECT_EQ(a->checkInterval, "2");
  EXPECT_EQ(a->checkTimeout, "11");
  EXPECT_EQ(a->checkRetries, "4");
  EXPECT_EQ(a->baseInterval, "31");
  EXPECT_EQ(a->maxInterval, "121");
  EXPECT_EQ(a->flushBinLogInterval, "3600");
  EXPECT_EQ(a->priority, 100);  // the record has a vrid: priority 0 read, 100 used
  EXPECT_EQ(a->primaryFamily, "IPv4");
  ASSERT_TRUE(a->IPv4);
  EXPECT_EQ(Show(*a->IPv4), Show(HaAddressFamily{true, "172.20.0.2", "172.20.0.3", "172.20.0.4",
                                       "172.20.0.1", "172.20.0.0/24", "br_eth0"}));
  ASSERT_TRUE(a->IPv6);
  EXPECT_EQ(Show(*a->IPv6), Show(HaAddressFamily{true, "fd00:1::2", "fd00:1::3", "fd00:1::4", "",
                                       "fd00:1::/64", "br_eth0"}));
  EXPECT_EQ(a->vrrpAuthPass.size(), 16u);
  EXPECT_EQ(a->pkgManager, "apt");
  EXPECT_EQ(a->mysqlConfigFile, "/etc/mysql/my.cnf");
  EXPECT_EQ(a->iptablesRuleFile, "/etc/iptables/rules.v4");
  EXPECT_EQ(a->admUser.Username, "nimvex_ha");
  EXPECT_EQ(a->admUser.Password, "hapass'x");  // the reader drops blanks
  // Neither the record nor the status script supplies these values, so recovered arguments come
  // without them.
  EXPECT_FALSE(a->repUser);
  EXPECT_EQ(a->Slave, "");
  EXPECT_EQ(a->DbRootPass, "");

  // Each recovery draws a new VRRP password.
  Result<InstallArgs> again = recoverInstallArgs();
  ASSERT_TRUE(again);
  // Two draws of 16 random characters being equal is unlikely enough to ignore.
  EXPECT_NE(again->vrrpAuthPass, a->vrrpAuthPass);
}

// The record has no family sections, so the IPv6 family expected here is built by normalisation
// from dbvip, nodeip, peerip and nic. The brackets around nodeip are gone afterwards, and the
// missing peerport reads as 22.
TEST_F(InstallRecordIoTest, RecoverFromAnOldSingleFamilyRecord) {
  fs_.Put(paths::kInstallRecord, R"({
  "nodeip": "[fd00::3]",
  "peerip": "fd00::4",
  "dbvip": "fd00::2",
  "nic": "eth0",
  "gw": "",
  "datalink": "eth1",
  "vrid": 7,
  "execUser": "root"
})");
  // The fixture's apt is still in place, so this also shows that yum wins when both are found.
  fs_.Put(paths::kYum, "");
  Result<InstallArgs> a = recoverInstallArgs();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->IPv4);
  ASSERT_TRUE(a->IPv6);
  EXPECT_EQ(Show(*a->IPv6), Show(HaAddressFamily{true, "fd00::2", "fd00::3", "fd00::4", "", "", "eth0"}));
  EXPECT_EQ(a->primaryFamily, "IPv6");
  EXPECT_EQ(a->slavePort, 22);
  EXPECT_EQ(a->masterIp, "fd00::3");
  EXPECT_EQ(a->pkgManager, "yum");
  EXPECT_EQ(a->Repo, "");
}

// The disabled IPv6 section must not come back, although its addresses are filled in and
// normalisation runs after it was dropped. The IPv4 section has no nic and takes the record's
// eth0.
TEST_F(InstallRecordIoTest, RecoverDropsDisabledSectionsAndFillsAMissingSectionInterface) {
  fs_.Put(paths::kInstallRecord, R"({
  "nodeip": "10.0.0.3", "peerip": "10.0.0.4", "dbvip": "10.0.0.2", "nic": "eth0", "vrid": 9,
  "ipv4": {"enabled": true, "virtualIp": "10.0.0.2", "nodeIp": "10.0.0.3", "peerIp": "10.0.0.4"},
  "ipv6": {"enabled": false, "virtualIp": "fd00::2", "nodeIp": "fd00::3", "peerIp": "fd00::4"}
})");
  Result<InstallArgs> a = recoverInstallArgs();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->IPv4);
  EXPECT_EQ(a->IPv4->Nic, "eth0");
  EXPECT_EQ(a->Nic, "eth0");
  EXPECT_FALSE(a->IPv6);
}

// Shows where the priority comes from when the record has no vrid: 99 and 100 are kept, while 150
// and 0 both become 100.
TEST_F(InstallRecordIoTest, RecoverPriorityFromKeepalived) {
  fs_.Put(paths::kInstalledTool, "");
  for (const auto& [conf_priority, expected] :
       std::vector<std::pair<std::string, int>>{{"99", 99}, {"100", 100}, {"150", 100},
                                                {"0", 100}}) {
    SCOPED_TRACE(conf_priority);
    fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf(conf_priority));
    // This record leaves out vrid, unlike kRecord, so the 51 expected below is the one in the
    // keepalived configuration.
    fs_.Put(paths::kInstallRecord,
            R"({"nodeip": "172.20.0.3", "peerip": "172.20.0.4", "dbvip": "172.20.0.2", "nic": "br_eth0"})");
    Result<InstallArgs> a = recoverInstallArgs();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->vrid, 51);
    EXPECT_EQ(a->priority, expected);
  }
}

// Goes through the errors in the order recovery meets them: reading the record, normalising it,
// then reading the status script. Each case has to get past the earlier stages to reach its own.
TEST_F(InstallRecordIoTest, RecoverErrors) {
  Result<InstallArgs> missing = recoverInstallArgs();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("not-found")) << missing.error().message();

  // The IPv4 VIP makes normalisation build an IPv4 family, and the IPv6 peer address then clashes
  // with it. That is why the message speaks of ipv4.peerIp although the record has no such
  // section.
  fs_.Put(paths::kInstallRecord,
          R"({"nodeip": "10.0.0.3", "peerip": "fd00::4", "dbvip": "10.0.0.2", "vrid": 3})");
  Result<InstallArgs> mixed = recoverInstallArgs();
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "ipv4.peerIp address family differs from virtualIp");

  fs_.Put(paths::kInstallRecord,
          R"({"nodeip": "10.0.0.3", "peerip": "10.0.0.4", "dbvip": "10.0.0.2", "vrid": 3})");
  // The addresses are now consistent, so the missing password line is what stops recovery.
  fs_.Put(paths::kHaStatusScript, "#!/bin/bash\nMYSQL_USER=nimvex_ha\n");
  Result<InstallArgs> no_pass = recoverInstallArgs();
  ASSERT_FALSE(no_pass);
  EXPECT_EQ(no_pass.error().message(), "MYSQL_PASS not found in HA status script");

  // Without yum or apt the system facts stay empty; recovery goes on.
  ASSERT_TRUE(fs_.Remove(paths::kApt));
  fs_.Put(paths::kHaStatusScript, kStatusScript);
  Result<InstallArgs> unknown_os = recoverInstallArgs();
  ASSERT_TRUE(unknown_os) << unknown_os.error().message();
  EXPECT_EQ(unknown_os->pkgManager, "");
  EXPECT_EQ(unknown_os->iptablesRuleFile, "");
}

// Recovering and saving must give back kRecord byte for byte, defaults and field order included.
TEST_F(InstallRecordIoTest, LocalSaveWritesTheRecordReadableByAll) {
  fs_.Put(paths::kInstallRecord, kRecord);
  Result<InstallArgs> a = recoverInstallArgs();
  ASSERT_TRUE(a) << a.error().message();
  // With the old file gone, the text compared below can only come from the save.
  ASSERT_TRUE(fs_.Remove(paths::kInstallRecord));
  // Counted so that the check below can show that the save runs exactly one command, the final
  // move; the temporary file is written without the runner.
  size_t before = runner_.command_lines().size();

  Result<InstallRecord> saved = localSaveInstallArgs(*a);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(fs_.Get(paths::kInstallRecord), std::string(kRecord));
  EXPECT_EQ(ModeOf(paths::kInstallRecord), 0644u);
  EXPECT_EQ(saved->ToJson(), kRecord);
  // The arguments carry no version, and the priority is not copied into the record, so both are
  // zero in a record made from them.
  EXPECT_EQ(saved->Version, 0);
  EXPECT_EQ(saved->GetInitialPriority(), 0);
  // Through a temporary file moved into place under sudo.
  std::vector<std::string> lines = runner_.command_lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_THAT(lines.back(), StartsWith("sudo bash -c mv -f -- '/tmp/tmpFile"));
  // No password of any kind in the record.
  EXPECT_EQ(fs_.Get(paths::kInstallRecord)->find("pass"), std::string::npos);
}

// Takes the choice of the top-level VIP through its three cases: no family, IPv6 alone, then both.
// The first case also shows brackets and a leading blank being removed from the addresses.
TEST_F(InstallRecordIoTest, RecordFromArgsPicksTheVipAndNormalises) {
  InstallArgs a;
  a.masterIp = "[fd00::3]";
  a.slaveIp = " fd00::4";
  a.VirtualIP = "fd00::2";
  a.Nic = "eth0";
  a.Repo = "";
  a.slavePort = 22;
  InstallRecord none = installRecordFromArgs(a);
  EXPECT_EQ(none.VirtualIP, "fd00::2");
  EXPECT_EQ(none.NodeIp, "fd00::3");
  EXPECT_EQ(none.PeerIp, "fd00::4");
  EXPECT_FALSE(none.IPv4);
  EXPECT_FALSE(none.IPv6);
  // An empty repository is left out of the JSON altogether and not written as an empty string.
  EXPECT_EQ(none.ToJson().find("repo"), std::string::npos);

  // The family's fd00::12 now takes the place of the top-level fd00::2, which is still set in the
  // arguments.
  a.IPv6 = HaAddressFamily{true, "[fd00::12]", "fd00::13", "fd00::14", "", "", "eth0"};
  EXPECT_EQ(installRecordFromArgs(a).VirtualIP, "fd00::12");
  EXPECT_EQ(installRecordFromArgs(a).IPv6->VirtualIP, "fd00::12");
  // IPv6 is still set from the step above, so this is the dual-stack case, and IPv4 wins.
  a.IPv4 = HaAddressFamily{true, "10.0.0.2", "10.0.0.3", "10.0.0.4", "", "", "eth0"};
  EXPECT_EQ(installRecordFromArgs(a).VirtualIP, "10.0.0.2");
}

// The reply makes any command containing "mv -f" exit with 1. The prefix in the error shows that
// it comes from the move and is passed on without another layer around it. Nearly empty arguments
// do here, because saving does not run normalizeInstallArgs.
TEST_F(InstallRecordIoTest, LocalSaveReturnsTheWriteError) {
  runner_.On("mv -f", 1, "", "mv: cannot move: Read-only file system\n");
  InstallArgs a;
  a.masterIp = "10.0.0.3";
  Result<InstallRecord> saved = localSaveInstallArgs(a);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), StartsWith("MoveFileByCmd failed: "));
}

// First the exact text of the peer's copy, then addresses with brackets and blanks. The second
// part compares decoded values, since only the addresses matter there.
TEST_F(InstallRecordIoTest, PeerRecordSwapsNodeAndPeer) {
  Result<InstallRecord> r = DecodeInstallRecord(kRecord);
  ASSERT_TRUE(r);
  Result<std::string> peer = getPeerInstallRecord(*r);
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, kPeerRecord);

  // Built by hand and never normalised, so the clean addresses below show that
  // getPeerInstallRecord does that itself. " [fd00::4] " has to come out as the peer's own
  // address, fd00::4.
  InstallRecord bracketed;
  bracketed.NodeIp = "[fd00::3]";
  bracketed.PeerIp = " [fd00::4] ";
  bracketed.IPv6 = HaAddressFamilyRecord{true, "[fd00::2]", "[fd00::3]", "fd00::4", "", "", ""};
  Result<std::string> text = getPeerInstallRecord(bracketed);
  ASSERT_TRUE(text);
  Result<InstallRecord> back = DecodeInstallRecord(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NodeIp, "fd00::4");
  EXPECT_EQ(back->PeerIp, "fd00::3");
  EXPECT_EQ(back->IPv6->VirtualIP, "fd00::2");
  EXPECT_EQ(back->IPv6->NodeIp, "fd00::4");
  EXPECT_EQ(back->IPv6->PeerIp, "fd00::3");
}

// Follows a whole save: the local file, the peer's copy over SSH, then a recovery from what was
// written.
TEST_F(InstallRecordIoTest, SaveWritesBothNodesAndRecoveryReadsItBack) {
  fs_.Put(paths::kInstallRecord, kRecord);
  Result<InstallArgs> a = recoverInstallArgs();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(fs_.Remove(paths::kInstallRecord));

  FakeSshClient client;
  saveInstallArgs(client, *a);
  EXPECT_EQ(fs_.Get(paths::kInstallRecord), std::string(kRecord));
  EXPECT_EQ(ModeOf(paths::kInstallRecord), 0644u);
  std::vector<FakeSshClient::Call> calls = client.calls();
  // One call streams the text into a staging file, and a second sets owner and mode and moves it
  // into place, so the final path does not show a half-written record.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].command, HasSubstr("/bin/cat > /tmp/scpTmpFile"));
  // The text travels as the command's input and not as part of the command line.
  EXPECT_EQ(calls[0].input, kPeerRecord);
  // Root's and 0644 on the peer too, as soon as it is there.
  EXPECT_THAT(calls[1].command, StartsWith("sudo bash -c \"chown 'root:root' '/tmp/scpTmpFile"));
  EXPECT_THAT(calls[1].command, HasSubstr(" && chmod 0644 '/tmp/scpTmpFile"));
  EXPECT_THAT(calls[1].command, EndsWith("' '/etc/pavra2.conf'\""));

  // What was saved here recovers to the same arguments.
  Result<InstallArgs> back = recoverInstallArgs();
  ASSERT_TRUE(back) << back.error().message();
  // The VRRP password is not among the compared fields, because each recovery draws a new one.
  EXPECT_EQ(Show(back->IPv4), Show(a->IPv4));
  EXPECT_EQ(Show(back->IPv6), Show(a->IPv6));
  EXPECT_EQ(back->slavePort, a->slavePort);
  EXPECT_EQ(back->vrid, a->vrid);
  EXPECT_EQ(back->execUser, a->execUser);
  EXPECT_EQ(back->maxInterval, a->maxInterval);
}

// Both halves of the save fail in turn. saveInstallArgs returns nothing, so the test has to judge
// by the commands sent and the files left.
TEST_F(InstallRecordIoTest, SaveStopsSilentlyAtTheFirstFailure) {
  InstallArgs a;
  a.masterIp = "10.0.0.3";
  a.slaveIp = "10.0.0.4";

  // Local write fails: the peer is not touched.
  runner_.On("mv -f", 1, "", "mv: denied\n");
  FakeSshClient untouched;
  saveInstallArgs(untouched, a);
  EXPECT_TRUE(untouched.calls().empty());

  // Peer copy fails: nothing is moved into place.
  ServeFileCommands(runner_, fs_);
  FakeSshClient failing;
  // The local move works again by now, so the save gets as far as the peer and fails while
  // streaming the text there.
  failing.On("/bin/cat >", FakeSshClient::Exited(1, "", "No space left on device\n"));
  saveInstallArgs(failing, a);
  // Looks through the commands for a move and does not count them, so other commands after the
  // failure would not break the test.
  for (const std::string& command : failing.commands()) {
    EXPECT_EQ(command.find("mv -f"), std::string::npos) << command;
  }
  // The local record stays as written when the peer's copy fails; nothing is rolled back.
  EXPECT_THAT(fs_.Get(paths::kInstallRecord).value_or("(missing)"),
              HasSubstr("\"nodeip\": \"10.0.0.3\""));
}

// The rooted file system, except below one real directory: the wrapper
// stages the peer's copy in TMPDIR and streams it from there with its own
// file reads.
class SplitFileSystem : public FileSystem {
 public:
  // Holds a reference to the rooted file system, which therefore has to outlive this object.
  SplitFileSystem(RootedFileSystem& rooted, std::string real_dir)
      : rooted_(rooted), real_dir_(std::move(real_dir)) {}

  Result<std::string> ReadFile(const std::string& path) override { return Pick(path).ReadFile(path); }
  Status WriteFile(const std::string& path, const std::string& data, mode_t mode) override {
    return Pick(path).WriteFile(path, data, mode);
  }
  bool Exists(const std::string& path) override { return Pick(path).Exists(path); }
  Result<FileInfo> Stat(const std::string& path) override { return Pick(path).Stat(path); }
  Status Remove(const std::string& path) override { return Pick(path).Remove(path); }
  // The source path alone decides, so both paths must lie on the same side of the split.
  Status Rename(const std::string& from, const std::string& to) override {
    return Pick(from).Rename(from, to);
  }
  Status MakeDirs(const std::string& path, mode_t mode) override {
    return Pick(path).MakeDirs(path, mode);
  }
  Result<std::string> MakeTempFile(const std::string& dir, const std::string& prefix,
                                   mode_t mode) override {
    return Pick(dir).MakeTempFile(dir, prefix, mode);
  }

 private:
  FileSystem& Pick(const std::string& path) {
    // rfind with position 0 can match only at the start, which makes this a starts-with test. The
    // directory itself matches as well, as MakeTempFile needs, since it passes the directory and
    // not a file path.
    if (path.rfind(real_dir_, 0) == 0) return RealFileSystem();
    return rooted_;
  }
  RootedFileSystem& rooted_;
  std::string real_dir_;
};

// Expects the same two calls as the save through the plain client, this time from
// updateInstallArgs and the wrapper.
TEST_F(InstallRecordIoTest, UpdateWritesThePeerCopyThroughTheWrapper) {
  testing::TempDir staging;
  // Points the wrapper's staging at a directory that the split file system leaves on the real
  // disk, where the wrapper's own reads can find the file.
  testing::ScopedEnv tmpdir("TMPDIR", staging.path());
  SplitFileSystem split(fs_, staging.path());
  // Replaces the file system only; runner_ goes on serving commands, and the failing move at the
  // end of the test depends on that.
  ScopedSystem with_split({nullptr, &split, nullptr, nullptr});
  // Shared with the wrapper, so the test can still read the recorded calls.
  auto client = std::make_shared<FakeSshClient>();
  SshClientWrapper peer = NewSshWrapper(client, false, "root", "172.20.0.4", 2222);
  fs_.Put(paths::kInstallRecord, kRecord);
  Result<InstallArgs> a = recoverInstallArgs();
  ASSERT_TRUE(a) << a.error().message();

  updateInstallArgs(peer, *a);
  EXPECT_EQ(fs_.Get(paths::kInstallRecord), std::string(kRecord));
  std::vector<FakeSshClient::Call> calls = client->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, kPeerRecord);
  EXPECT_THAT(calls[1].command, StartsWith("sudo bash -c \"chown 'root:root' '/tmp/scpTmpFile"));
  EXPECT_THAT(calls[1].command, HasSubstr(" && chmod 0644 '/tmp/scpTmpFile"));
  EXPECT_THAT(calls[1].command, EndsWith("' '/etc/pavra2.conf'\""));

  // A failing local write: nothing goes to the peer.
  runner_.On("mv -f", 1, "", "mv: denied\n");
  updateInstallArgs(peer, *a);
  // Still the two calls of the first update, so the second one sent nothing.
  EXPECT_EQ(client->calls().size(), 2u);
}

}  // namespace
}  // namespace nvx
