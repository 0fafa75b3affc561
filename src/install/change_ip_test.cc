/*
 * Runs doChangeIp against a simulated pair of nodes and checks the order of its steps, the
 * arguments it rebuilds with and what it leaves behind after a refusal or a failure. The
 * operations from FakePair::Ops log their names in one list, and some also change the pair's
 * record, stored addresses or running state, which a second run in the same test then starts from.
 * Two tables drive the failing cases: refusals, which have to come before any change, and
 * interruptions, after which the same request has to complete. Config files are written to a
 * temporary directory and parsed by the real reader.
 */
#include "install/change_ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "fixtures/fake_ssh_client.h"
#include "fixtures/temp_dir.h"
#include "install/install_args_rules.h"

namespace nvx {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using nvx::testing::FakeSshClient;

constexpr char kOldMaster[] = "198.51.100.2";
constexpr char kOldPeer[] = "198.51.100.3";
constexpr char kOldVip[] = "198.51.100.10";
constexpr char kNewMaster[] = "198.51.100.12";
constexpr char kNewPeer[] = "198.51.100.13";
constexpr char kNewVip[] = "198.51.100.20";

std::string Message(const Status& s) { return s ? "" : s.error().message(); }

HaAddressFamily V4() {
  return HaAddressFamily{true, kOldVip, kOldMaster, kOldPeer, "198.51.100.1", "198.51.100.0/24",
                         "eth0"};
}
// Unlike V4(), this family has no gateway.
HaAddressFamily V6() {
  return HaAddressFamily{true, "fd00::10", "fd00::2", "fd00::3", "", "fd00::/64", "eth0"};
}

// What recoverInstallArgs gives for an installed pair.
InstallArgs Installed(std::optional<HaAddressFamily> v4, std::optional<HaAddressFamily> v6) {
  InstallArgs a;
  a.IPv4 = std::move(v4);
  a.IPv6 = std::move(v6);
  a.slavePort = 22;
  a.vrid = 51;
  a.vrrpAuthPass = "vrrp-secret";
  a.priority = 100;
  a.admUser = BasicCredential{"nimvex_ha", "adm-secret"};
  a.execUser = "admin";
  // With both families present IPv4 is the primary one, so a dual-stack record has IPv4 top-level
  // addresses.
  a.primaryFamily = a.IPv4 ? "IPv4" : "IPv6";
  // masterIp and the other top-level addresses are not set above; tests read them from the record,
  // so they come from this call. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value.
  EXPECT_TRUE(normalizeInstallArgs(a));
  return a;
}

// A peer connection that knows its remote address, as the library's does.
class AddressedClient : public FakeSshClient {
 public:
  explicit AddressedClient(std::string address) : address_(std::move(address)) {}
  std::string RemoteAddress() const override { return address_; }

 private:
  std::string address_;
};

// The steps that change nothing on either node.
const std::set<std::string> kChecks = {"recover",   "setMasterIpAddr", "connect",
                                       "checkGatewayBridge", "checkCidr", "checkDbRoot",
                                       "storedManagementIp"};

// The steps after the checks, in the order a run takes them (a pair whose
// execution user logs in by key already).
const std::vector<std::string> kChanges = {
    "configureMnServerHere", "configureMnServerOnPeer", "stopPair",       "useLocalDatabase",
    "liftRestriction",       "updateDbConfig",          "createRepUser",  "updateIptables",
    "initialRep",            "waitPeerSlave",           "waitLocalSlave", "setupKeepalived",
    "syncBoth",              "checkSlaveVip",           "configureServers", "keyLoginWorks",
    "updateHaScripts",       "syncBoth",                "startHaService", "syncBoth",
    "saveRecord",            "restoreRestriction",      "waitUp"};

// Both nodes as far as change-ip sees them: the install record (what
// recover gives), each node's stored management address, whether the pair
// is up. Every step is logged; a step named in fail_once fails the first
// time it runs.
class FakePair {
 public:
  InstallArgs record = Installed(V4(), std::nullopt);
  // The value storedManagementIp returns. It decides whether the address properties of both nodes
  // are rewritten.
  std::string here_mn_ip = kOldMaster;
  std::string peer_mn_ip = kOldPeer;
  bool up = true;
  // While this is true copyKeys is not called, which is why kChanges does not list it.
  bool key_login = true;
  bool finds_cidr = true;  // checkCidr finds a missing network on the interface
  // Written as host and port, with brackets around an IPv6 host, for example "[fd01::13]:22". It
  // is read when connect runs, so a test has to set it before Run.
  std::string remote_address;  // the connection's; empty: unknown
  // Names are removed as they fail, so the second run of a test gets past the step that ended the
  // first.
  std::set<std::string> fail_once;
  std::vector<std::string> steps;
  // Filled in by updateDbConfig, so it keeps its default value when a run ends before that step.
  InstallArgs rebuilt;  // the arguments the rebuild got
  std::string db_root_tried;

  // The callbacks capture this object by pointer: it has to outlive the returned operations and
  // stay where it is. Changes to its fields are seen at once, even by operations made earlier.
  ChangeIpOps Ops() {
    ChangeIpOps ops;
    ops.recover = [this]() -> Result<InstallArgs> {
      if (Status s = Step("recover"); !s) return Fail(s.error());
      return record;
    };
    // The real reader, not logged as a step, so parse errors in the tests come from the actual
    // config parser and the expected step lists have no entry for it.
    ops.readConfig = [](const std::string& path) { return readChangeIpConfig(path); };
    ops.setMasterIpAddr = [this](InstallArgs&) { return Step("setMasterIpAddr"); };
    ops.connect = [this](const std::string&) -> Result<SshClientPtr> {
      // The attempt is logged even when it fails, so a peer that cannot be reached still counts as
      // one "connect".
      if (Status s = Step("connect"); !s) return Fail(s.error());
      return SshClientPtr(std::make_shared<AddressedClient>(remote_address));
    };
    ops.checkGatewayBridge = [this](InstallArgs&, SshClient&) {
      return Step("checkGatewayBridge");
    };
    ops.checkCidr = [this](InstallArgs& args) {
      // Fills in only a network that is still empty, as an interface lookup would. With finds_cidr
      // false the step still succeeds but leaves the field empty, which lets a run reach the later
      // check that refuses an empty network.
      if (finds_cidr) {
        if (args.IPv4 && args.IPv4->Cidr.empty()) args.IPv4->Cidr = "198.51.100.0/24";
        if (args.IPv6 && args.IPv6->Cidr.empty()) args.IPv6->Cidr = "fd01::/64";
      }
      return Step("checkCidr");
    };
    ops.checkDbRoot = [this](const std::string& password, SshClient&) {
      db_root_tried = password;
      return Step("checkDbRoot");
    };
    ops.storedManagementIp = [this]() -> Result<std::string> {
      if (Status s = Step("storedManagementIp"); !s) return Fail(s.error());
      return here_mn_ip;
    };
    ops.configureMnServerHere = [this](const std::string& ip) {
      return Change("configureMnServerHere", [&] { here_mn_ip = ip; });
    };
    ops.configureMnServerOnPeer = [this](SshClient&, const std::string& ip) {
      return Change("configureMnServerOnPeer", [&] { peer_mn_ip = ip; });
    };
    ops.stopPair = [this](SshClient&) { return Change("stopPair", [&] { up = false; }); };
    ops.useLocalDatabase = [this](SshClient&, SshClientWrapper&) {
      return Step("useLocalDatabase");
    };
    ops.liftRestriction = Plain("liftRestriction");
    ops.updateDbConfig = [this](const InstallArgs& args, SshClientWrapper&) {
      // Copied before the step can fail, so the arguments can be inspected either way.
      rebuilt = args;
      return Step("updateDbConfig");
    };
    ops.createRepUser = Plain("createRepUser");
    ops.updateIptables = Plain("updateIptables");
    ops.initialRep = Plain("initialRep");
    ops.waitPeerSlave = Plain("waitPeerSlave");
    ops.waitLocalSlave = Plain("waitLocalSlave");
    ops.setupKeepalived = [this](const InstallArgs&, SshClientWrapper&) {
      return Step("setupKeepalived");
    };
    // The operation returns nothing, so a failure has no way to reach the caller. A run logs this
    // name three times, and kChanges has to list each of them.
    ops.syncBoth = [this](SshClient&) { (void)Step("syncBoth"); };
    ops.checkSlaveVip = Plain("checkSlaveVip");
    ops.configureServers = Plain("configureServers");
    // Returns a plain bool: the answer comes from key_login alone, and an injected failure would
    // have no effect.
    ops.keyLoginWorks = [this](const InstallArgs&) {
      (void)Step("keyLoginWorks");
      return key_login;
    };
    ops.copyKeys = Plain("copyKeys");
    ops.updateHaScripts = Plain("updateHaScripts");
    ops.startHaService = [this](const InstallArgs&, SshClient&) {
      return Change("startHaService", [&] { up = true; });
    };
    ops.saveRecord = [this](SshClient&, const InstallArgs& args) {
      (void)Step("saveRecord");
      // What the record keeps, as recover gives it back.
      record = args;
      // The peer login, the database root password and the replication account are not kept, so a
      // run that starts from the saved record has to get them from its request or make them anew.
      record.Slave.clear();
      record.DbRootPass.clear();
      record.repUser.reset();
    };
    ops.restoreRestriction = [this](const InstallArgs&) { return Step("restoreRestriction"); };
    ops.waitUp = [this] { return Step("waitUp"); };
    return ops;
  }

  // The steps that changed something.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& s : steps) {
      // A step missing from kChecks counts as a change. A new read-only operation has to be added
      // there, or it turns up in the comparisons with kChanges and in the refusal tests.
      if (!kChecks.contains(s)) out.push_back(s);
    }
    return out;
  }

 private:
  Status Step(const std::string& name) {
    steps.push_back(name);
    // The name is logged first, so a failed step is the last entry in steps. erase returns 1 the
    // first time and 0 afterwards, which makes the failure happen once only.
    if (fail_once.erase(name) > 0) return Failf("{} broke", name);
    return Ok();
  }
  Status Change(const std::string& name, const std::function<void()>& effect) {
    Status s = Step(name);
    // A failed step leaves the simulated node as it was, so the next run finds the old state
    // there.
    if (s) effect();
    return s;
  }
  std::function<Status(const InstallArgs&, SshClient&)> Plain(const std::string& name) {
    // The name is captured by value because the callback is used after this function has returned.
    return [this, name](const InstallArgs&, SshClient&) { return Step(name); };
  }
};

// The flag form that moves both nodes and the VIP inside the installed
// network.
ChangeIpRequest FlagRequest() {
  ChangeIpRequest r;
  r.values.slave = std::string("root:pw@") + kNewPeer;
  r.values.myip = kNewMaster;
  r.values.vip = kNewVip;
  r.values.gateway = "198.51.100.1";
  r.values.nic = "eth0";
  r.values.nic_given = true;
  r.values.db_root_pw = "rootpw";
  r.timeout = 42;
  return r;
}

// The common head of a -config file: login, password, interface.
std::string File(const std::string& rest) {
  // The text passed in goes before the closing brace, so it has to be empty or begin with a comma:
  // `, "ipv6": {"enabled": false}` becomes the last key of the object.
  return R"({"peerSshUser": "root", "peerSshPass": "pw", "dbRootPass": "rootpw",
             "interface": "eth0")" +
         rest + "}";
}
// Gives no network, so the run depends on checkCidr to find one.
constexpr char kV6Only[] =
    R"(, "virtualIp": "fd01::10", "myIp": "fd01::12", "peerIp": "fd01::13")";

// The members are public because the setup functions in the Refusal table are not part of the
// class and call ConfigRequest on the fixture.
class ChangeIpTest : public ::testing::Test {
 public:
  Status Run(const ChangeIpRequest& request) {
    banner::TaskRunner tasks(tasks_, false);
    // Operations are made afresh for each run, but the streams are not cleared: after two runs in
    // one test they hold the output of both.
    return doChangeIp(request, tasks, pair_.Ops(), out_, err_);
  }
  ChangeIpRequest ConfigRequest(const std::string& text) {
    ChangeIpRequest r;
    r.config = dir_.Write("change-ip.json", text);
    return r;
  }

  testing::TempDir dir_;
  FakePair pair_;
  std::ostringstream tasks_, out_, err_;
};

TEST_F(ChangeIpTest, FlagFormChecksEverythingThenRebuildsThePairAndRecordsItLast) {
  Status st = Run(FlagRequest());
  ASSERT_TRUE(st) << Message(st);

  // Spelled out again because kChecks is a sorted set and does not keep the order of the run.
  std::vector<std::string> expected = {"recover",   "setMasterIpAddr", "connect",
                                       "checkGatewayBridge", "checkCidr", "checkDbRoot",
                                       "storedManagementIp"};
  expected.insert(expected.end(), kChanges.begin(), kChanges.end());
  EXPECT_THAT(pair_.steps, ElementsAreArray(expected));

  // The numbered tasks, in order.
  const char* titles[] = {"checking network interface and gateway ...",
                          "setting up DB config before replication ...",
                          "creating DB user for replication ...",
                          "update iptables rules ...",
                          "starting the initial replication ...",
                          "wait peer slave sync status ...",
                          "wait local DB sync status ...",
                          "Re-generating keepalived config ...",
                          "check slave virtual IP settings ...",
                          "configuring Nimvex servers ...",
                          "Updating HA scripts ...",
                          "starting Nimvex HA service ...",
                          "waiting management node up and running ..."};
  size_t at = 0;
  for (size_t i = 0; i < std::size(titles); ++i) {
    // The colon keeps "Task 1:" from matching "Task 10:".
    std::string line = fmt::format("Task {}: {}", i + 1, titles[i]);
    size_t found = tasks_.str().find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << tasks_.str();
    // The next search starts from this match, so a title printed earlier than its predecessor is
    // not found and the test fails.
    at = found;
  }
  EXPECT_THAT(out_.str(), HasSubstr("\nOK, change-ip completed.\n"));

  // The rebuild's arguments: the new addresses, a new replication account,
  // the recorded router id, the timeout asked for, no backup path (the
  // initial copy keeps the master's dump under the backup directory).
  EXPECT_EQ(pair_.rebuilt.masterIp, kNewMaster);
  EXPECT_EQ(pair_.rebuilt.slaveIp, kNewPeer);
  EXPECT_EQ(pair_.rebuilt.VirtualIP, kNewVip);
  ASSERT_TRUE(pair_.rebuilt.IPv4);
  EXPECT_EQ(pair_.rebuilt.IPv4->Cidr, "198.51.100.0/24");
  ASSERT_TRUE(pair_.rebuilt.repUser);
  EXPECT_EQ(pair_.rebuilt.repUser->Username, "nimvex_slave");
  // The password is generated during the run and appears in neither the request nor the record, so
  // only its length can be checked.
  EXPECT_EQ(pair_.rebuilt.repUser->Password.size(), 16u);
  EXPECT_EQ(pair_.rebuilt.vrid, 51);
  EXPECT_EQ(pair_.rebuilt.execUser, "admin");
  EXPECT_EQ(pair_.rebuilt.syncTimeout, 42);
  EXPECT_EQ(pair_.rebuilt.dbBackupDst, "");
  EXPECT_EQ(pair_.db_root_tried, "rootpw");

  EXPECT_TRUE(pair_.up);
  EXPECT_EQ(pair_.record.masterIp, kNewMaster);
  EXPECT_EQ(pair_.record.slaveIp, kNewPeer);
  EXPECT_EQ(pair_.here_mn_ip, kNewMaster);
  EXPECT_EQ(pair_.peer_mn_ip, kNewPeer);
}

TEST_F(ChangeIpTest, ThePeerAddressIsTheOneTheConnectionReached) {
  ChangeIpRequest r = FlagRequest();
  r.values.slave = "root:pw@node-b:2200";
  pair_.remote_address = std::string(kNewPeer) + ":2200";
  Status st = Run(r);
  ASSERT_TRUE(st) << Message(st);
  EXPECT_EQ(pair_.rebuilt.slaveIp, kNewPeer);
  EXPECT_EQ(pair_.rebuilt.slavePort, 2200);
  EXPECT_EQ(pair_.record.IPv4->PeerIp, kNewPeer);
}

// Every refusal comes before anything changes on either node.
struct Refusal {
  // Also used as the test's name, so it has to be unique and made of letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  // Prepares the pair, for instance by replacing its record or naming a step that fails, and
  // returns the request to run.
  std::function<ChangeIpRequest(ChangeIpTest&, FakePair&)> setup;
  // Matched as a substring, so a row may quote just the telling part.
  const char* message;
  bool connected;  // whether the peer was reached before the refusal
};
// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ChangeIpRefusalTest : public ChangeIpTest,
                            public ::testing::WithParamInterface<Refusal> {};

TEST_P(ChangeIpRefusalTest, RefusesBeforeAnySideEffect) {
  const Refusal& c = GetParam();
  ChangeIpRequest request = c.setup(*this, pair_);
  // Copied after setup, because some rows install a dual-stack record there and the comparison has
  // to be with that one.
  const InstallArgs record = pair_.record;

  Status st = Run(request);
  ASSERT_FALSE(st);
  EXPECT_THAT(Message(st), HasSubstr(c.message));
  EXPECT_THAT(pair_.Changes(), ::testing::IsEmpty());
  EXPECT_EQ(std::count(pair_.steps.begin(), pair_.steps.end(), "connect"), c.connected ? 1 : 0);
  EXPECT_TRUE(pair_.up);
  EXPECT_EQ(pair_.record.masterIp, record.masterIp);
  EXPECT_EQ(pair_.here_mn_ip, kOldMaster);
  // The advice to run the command again belongs to a pair left half changed, which a refusal does
  // not produce.
  EXPECT_THAT(err_.str(), Not(HasSubstr("Run the same change-ip command again")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeIpRefusalTest,
    ::testing::Values(
        Refusal{"FamilySwitchNotAllowed",
                [](ChangeIpTest& fixture, FakePair&) {
                  return fixture.ConfigRequest(File(kV6Only));
                },
                "changing master management IP address family is not supported: "
                "old_ip=198.51.100.2, new_ip=fd01::12",
                false},
        Refusal{"FamilySwitchRiskNotAccepted",
                [](ChangeIpTest& fixture, FakePair&) {
                  ChangeIpRequest r =
                      fixture.ConfigRequest(File(kV6Only));
                  // Allowing the switch is half of the consent. With risk_accepted still unset the
                  // run is refused with a different message, one that names the missing flag.
                  r.consent.allow = true;
                  return r;
                },
                "Re-run with -yes-i-understand-management-network-risk after verifying the risk.",
                false},
        Refusal{"DualStackWithoutConfig",
                [](ChangeIpTest&, FakePair& p) {
                  p.record = Installed(V4(), V6());
                  return FlagRequest();
                },
                "current HA is dual-stack; use change-ip -config to update dual-stack HA", false},
        Refusal{"DualStackToSingleStack",
                [](ChangeIpTest& fixture, FakePair& p) {
                  p.record = Installed(V4(), V6());
                  // Switching off one family of a dual-stack record is refused even though the
                  // file is valid.
                  return fixture.ConfigRequest(
                      File(R"(, "ipv6": {"enabled": false})"));
                },
                "dual-stack HA cannot be changed to single-stack HA", false},
        Refusal{"UnknownKeyInTheFile",
                [](ChangeIpTest& fixture, FakePair&) {
                  // The key the reader knows is "virtualIp". An unknown one is an error, so a
                  // misspelled setting cannot be silently ignored.
                  return fixture.ConfigRequest(
                      File(R"(, "vip": "198.51.100.20")"));
                },
                "parse ", false},
        Refusal{"SecondObjectInTheFile",
                [](ChangeIpTest& fixture, FakePair&) {
                  // The first object is complete and valid; it is the content after it that makes
                  // the file unacceptable.
                  return fixture.ConfigRequest(
                      File(R"(, "virtualIp": "198.51.100.20")") + "\n{}\n");
                },
                "parse ", false},
        Refusal{"MissingFlag",
                [](ChangeIpTest&, FakePair&) {
                  ChangeIpRequest r = FlagRequest();
                  r.values.gateway.clear();
                  return r;
                },
                "missing args for -gateway", false},
        Refusal{"InterfaceNameTooLong",
                [](ChangeIpTest&, FakePair&) {
                  ChangeIpRequest r = FlagRequest();
                  // This name has 18 characters, while Linux allows an interface name at most 15.
                  r.values.nic = "bridge-of-the-lab0";
                  return r;
                },
                "name too long: bridge-of-the-lab0", false},
        Refusal{"NoInstallRecord",
                [](ChangeIpTest&, FakePair& p) {
                  // The message has two parts: the error from recover, then the line the command
                  // adds.
                  p.fail_once.insert("recover");
                  return FlagRequest();
                },
                "recover broke\nfail to recover change-ip args\n", false},
        Refusal{"MasterAddressNotOnTheInterface",
                [](ChangeIpTest&, FakePair& p) {
                  p.fail_once.insert("setMasterIpAddr");
                  return FlagRequest();
                },
                "setMasterIpAddr broke", false},
        Refusal{"PeerUnreachable",
                [](ChangeIpTest&, FakePair& p) {
                  p.fail_once.insert("connect");
                  return FlagRequest();
                },
                "connect broke", true},
        Refusal{"NewAddressOutsideTheInstalledNetwork",
                [](ChangeIpTest&, FakePair&) {
                  ChangeIpRequest r = FlagRequest();
                  r.values.myip = "203.0.113.12";
                  return r;
                },
                "ipv4.myIp is not in cidr 198.51.100.0/24", true},
        Refusal{"PeerBehindAHostNameSwitchesFamily",
                [](ChangeIpTest&, FakePair& p) {
                  // The login names only a host, so its family is unknown until the connection
                  // reports fd00::13, which does not fit the IPv4 virtual address.
                  p.remote_address = "[fd00::13]:22";
                  ChangeIpRequest r = FlagRequest();
                  r.values.slave = "root:pw@node-b";
                  return r;
                },
                "ipv4.peerIp address family differs from virtualIp", true},
        Refusal{"GatewayOrAddressesNotThere",
                [](ChangeIpTest&, FakePair& p) {
                  p.fail_once.insert("checkGatewayBridge");
                  return FlagRequest();
                },
                "checkGatewayBridge broke", true},
        Refusal{"NetworkNotFound",
                [](ChangeIpTest&, FakePair& p) {
                  p.fail_once.insert("checkCidr");
                  return FlagRequest();
                },
                "checkCidr broke", true},
        Refusal{"FirewallRulesWithoutANetwork",
                [](ChangeIpTest& fixture, FakePair& p) {
                  // checkCidr succeeds but finds nothing, so the refusal has to come from the
                  // later look at the empty network. Full consent is given below so that the
                  // family switch does not end the run first.
                  p.finds_cidr = false;
                  ChangeIpRequest r = fixture.ConfigRequest(File(kV6Only));
                  r.consent = FamilyChangeConsent{.allow = true, .risk_accepted = true};
                  return r;
                },
                "management network cidr is empty for vip fd01::10 on eth0", true},
        Refusal{"DatabaseRootPasswordRefused",
                [](ChangeIpTest&, FakePair& p) {
                  p.fail_once.insert("checkDbRoot");
                  return FlagRequest();
                },
                "checkDbRoot broke", true},
        Refusal{"StoredAddressUnreadable",
                [](ChangeIpTest&, FakePair& p) {
                  // The stored address is read after the other checks, but still before either
                  // node's properties are written.
                  p.fail_once.insert("storedManagementIp");
                  return FlagRequest();
                },
                "storedManagementIp broke", true}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(ChangeIpTest, AnAcceptedFamilySwitchShowsTheRiskOnceAndGoesOn) {
  ChangeIpRequest r = ConfigRequest(File(kV6Only));
  r.consent = FamilyChangeConsent{.allow = true, .risk_accepted = true};
  pair_.remote_address = "[fd01::13]:22";
  Status st = Run(r);
  ASSERT_TRUE(st) << Message(st);

  std::string err = err_.str();
  size_t first = err.find(kManagementFamilyRiskText);
  ASSERT_NE(first, std::string::npos) << err;
  // Searching again from just past the first match shows that the text is not printed a second
  // time.
  EXPECT_EQ(err.find(kManagementFamilyRiskText, first + 1), std::string::npos) << err;
  // The old family is dropped from the record, not kept next to the new one, and the top-level
  // addresses below follow the IPv6 family.
  EXPECT_FALSE(pair_.record.IPv4);
  ASSERT_TRUE(pair_.record.IPv6);
  EXPECT_EQ(pair_.record.masterIp, "fd01::12");
  EXPECT_EQ(pair_.record.slaveIp, "fd01::13");
  EXPECT_EQ(pair_.record.VirtualIP, "fd01::10");
}

TEST_F(ChangeIpTest, ConfigFormMakesASingleStackPairDualStack) {
  ChangeIpRequest r = ConfigRequest(File(
      R"(, "ipv6": {"enabled": true, "virtualIp": "fd01::10", "myIp": "fd01::12",
                    "peerIp": "fd01::13", "cidr": "fd01::/64"})"));
  pair_.remote_address = "198.51.100.99:22";  // the login reaches the peer another way
  Status st = Run(r);
  ASSERT_TRUE(st) << Message(st);
  ASSERT_TRUE(pair_.rebuilt.IPv4);
  ASSERT_TRUE(pair_.rebuilt.IPv6);
  EXPECT_EQ(pair_.rebuilt.primaryFamily, "IPv4");
  // The top-level addresses stay those of the installed primary family.
  EXPECT_EQ(pair_.rebuilt.masterIp, kOldMaster);
  EXPECT_EQ(pair_.rebuilt.slaveIp, kOldPeer);
  EXPECT_EQ(pair_.rebuilt.IPv6->PeerIp, "fd01::13");
  // The file's SSH login does not make another execution user.
  EXPECT_EQ(pair_.rebuilt.execUser, "admin");
  EXPECT_TRUE(pair_.record.IPv6);
}

// A failure ends the run at its step; the pair is left as it is, the
// record still names the old addresses, and the same command run again
// completes the change.
struct Interruption {
  // Serves both as the step to fail and as the test's name, so it has to match a name logged by
  // FakePair.
  const char* step;
  // Compared as the whole message: some steps add a prefix to the error, others pass it on
  // unchanged.
  const char* message;
  bool pair_down;  // the run had taken the pair down
};
void PrintTo(const Interruption& c, std::ostream* os) { *os << c.step; }

class ChangeIpInterruptionTest : public ChangeIpTest,
                                 public ::testing::WithParamInterface<Interruption> {};

TEST_P(ChangeIpInterruptionTest, TheSameCommandAgainCompletes) {
  const Interruption& c = GetParam();
  pair_.fail_once.insert(c.step);

  Status first = Run(FlagRequest());
  ASSERT_FALSE(first);
  EXPECT_EQ(Message(first), c.message);
  // No step may follow the failed one, so the run does not try to undo its changes or bring the
  // pair back up.
  EXPECT_EQ(pair_.steps.back(), c.step);
  EXPECT_THAT(out_.str(), Not(HasSubstr("OK, change-ip completed.")));
  // The flag describes the advice printed, not the fake's up field: for stopPair it is true
  // although a failed stop leaves up unchanged.
  EXPECT_EQ(err_.str().find("Run the same change-ip command again") != std::string::npos,
            c.pair_down)
      << err_.str();
  // restoreRestriction runs after saveRecord, so by then the record already names the new
  // addresses.
  if (std::string(c.step) != "restoreRestriction") {
    EXPECT_EQ(pair_.record.masterIp, kOldMaster);
  }

  pair_.steps.clear();
  Status second = Run(FlagRequest());
  ASSERT_TRUE(second) << Message(second);
  // The second run repeats the whole sequence and does not resume at the failed step. In most rows
  // this node already stores the new address by then, and it still has to be rewritten.
  EXPECT_THAT(pair_.Changes(), ElementsAreArray(kChanges));
  EXPECT_TRUE(pair_.up);
  EXPECT_EQ(pair_.record.masterIp, kNewMaster);
  EXPECT_EQ(pair_.record.slaveIp, kNewPeer);
  EXPECT_EQ(pair_.record.VirtualIP, kNewVip);
  EXPECT_EQ(pair_.here_mn_ip, kNewMaster);
  EXPECT_EQ(pair_.peer_mn_ip, kNewPeer);
}

// saveRecord, syncBoth and keyLoginWorks have no row because they return no status that could end
// a run. copyKeys and waitUp can fail, but the command goes on after them; the next test covers
// those.
INSTANTIATE_TEST_SUITE_P(
    Steps, ChangeIpInterruptionTest,
    ::testing::Values(
        Interruption{"configureMnServerHere",
                     "configure master nimvex.properties failed: configureMnServerHere broke",
                     false},
        Interruption{"configureMnServerOnPeer",
                     "configure slave nimvex.properties failed: configureMnServerOnPeer broke",
                     false},
        Interruption{"stopPair", "stopPair broke", true},
        Interruption{"useLocalDatabase", "useLocalDatabase broke", true},
        Interruption{"liftRestriction", "liftRestriction broke", true},
        Interruption{"updateDbConfig", "updateDbConfig broke", true},
        Interruption{"createRepUser", "createRepUser broke", true},
        Interruption{"updateIptables", "updateIptables broke", true},
        Interruption{"initialRep", "initialRep broke", true},
        Interruption{"waitPeerSlave", "waitPeerSlave broke", true},
        Interruption{"waitLocalSlave", "waitLocalSlave broke", true},
        Interruption{"setupKeepalived", "setupKeepalived broke", true},
        Interruption{"checkSlaveVip", "checkSlaveVip broke", true},
        Interruption{"configureServers", "configureServers broke", true},
        Interruption{"updateHaScripts", "updateHaScripts broke", true},
        Interruption{"startHaService", "startHaService broke", true},
        Interruption{"restoreRestriction", "restoreRestriction broke", false}),
    [](const ::testing::TestParamInfo<Interruption>& p) {
      return std::string(p.param.step);
    });

TEST_F(ChangeIpTest, KeyLoginAndTheFinalWaitDoNotEndTheCommand) {
  // Brings copyKeys into the run, where it then fails along with the final wait.
  pair_.key_login = false;
  pair_.fail_once = {"copyKeys", "waitUp"};
  Status st = Run(FlagRequest());
  ASSERT_TRUE(st) << Message(st);
  EXPECT_THAT(tasks_.str(), HasSubstr("configuring SSH pubkey login ..."));
  EXPECT_THAT(err_.str(), HasSubstr("\ncopyKeys broke\n"));
  // This failure is reported on the normal output, unlike the one from copyKeys, and the
  // completion line still follows.
  EXPECT_THAT(out_.str(), HasSubstr("waitUp broke\n"));
  EXPECT_THAT(out_.str(), HasSubstr("\nOK, change-ip completed.\n"));
  EXPECT_EQ(pair_.record.masterIp, kNewMaster);
}

// The platform's address properties are rewritten where this node still
// names its old address (or the new one: an earlier run got that far),
// never over a value set by hand.
TEST_F(ChangeIpTest, AddressPropertiesRewrittenOnlyWhereTheyNameThisNode) {
  struct Case {
    std::string stored;
    bool rewritten;
  };
  // The third row shows that line breaks around the stored value do not matter. The last two,
  // another address and an empty value, have to be left alone.
  const Case cases[] = {{kOldMaster, true},
                        {kNewMaster, true},
                        {std::string("\n") + kOldMaster + "\n\n", true},
                        {"198.51.100.99", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("stored: [" + c.stored + "]");
    // Resets the steps and the record, which the previous row's run has moved to the new
    // addresses. Run makes new operations afterwards, so they see this state.
    pair_ = FakePair();
    pair_.here_mn_ip = c.stored;
    Status st = Run(FlagRequest());
    ASSERT_TRUE(st) << Message(st);
    EXPECT_EQ(std::count(pair_.steps.begin(), pair_.steps.end(), "configureMnServerHere"),
              c.rewritten ? 1 : 0);
    // The peer's properties follow the same decision: storedManagementIp reads this node only, and
    // its answer counts for both.
    EXPECT_EQ(pair_.peer_mn_ip, c.rewritten ? kNewPeer : kOldPeer);
  }
}

}  // namespace
}  // namespace nvx
