// nvx-lab-deploy: run inside lab node A, it leaves on both nodes what an
// installation leaves: the suite's scripts, unit and binaries through the
// real deployment sequence over a libssh session to the peer, keepalived's
// files from the generators, and the install record. With "my-cnf" it
// gives this node's my.cnf the replication settings instead.
//
//   nvx-lab-deploy install [--dual] [--vrid N] [--bin DIR] [--check-interval S] ...
//       secrets on standard input, one "name=value" a line: ssh-password,
//       admin-password, vrrp-password
//   nvx-lab-deploy my-cnf --server-id N --offset N
//
// A test tool: built beside the programs, never installed.
#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/shell.h"
#include "peer/peer_connect.h"
#include "peer/ssh_session.h"
#include "rt/install_args.h"
#include "install/install_record_io.h"
#include "rt/install_record.h"
#include "scripts/deploy.h"
#include "scripts/deploy_sources.h"
#include "scripts/keepalived_all_conf.h"
#include "scripts/node_scripts.h"
#include "utils/command.h"
#include "utils/file_ops.h"
#include "utils/my_cnf.h"

namespace nvx {
namespace {

constexpr char kLogrotatePath[] = "/etc/logrotate.d/nimvex-ha";

// "--name value" pairs and bare "--name" switches.
struct Flags {
  // Keyed by name without the dashes. A switch is stored as "1", and a repeated flag keeps its
  // last value.
  std::map<std::string, std::string> values;

  // The fallback applies only when the flag is absent; a flag given with an empty value returns
  // the empty string.
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// Walks the arguments once, so "--dual --vrid 60" becomes dual="1" and vrid="60". Names are not
// checked against a list of known flags. A word without leading dashes where a name is expected
// ends the parse with an error.
Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  // A new flag without a value must be added here, or the parser takes the following argument as
  // its value.
  static const std::vector<std::string> kSwitches = {"dual"};
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) return Failf("unexpected argument {}", args[i]);
    std::string name = args[i].substr(2);
    bool is_switch = false;
    for (const std::string& s : kSwitches) is_switch = is_switch || s == name;
    if (is_switch) {
      flags.values[name] = "1";
      continue;
    }
    if (i + 1 >= args.size()) return Failf("--{} needs a value", name);
    // Moving the index here consumes the value, so the loop does not read it as the next flag
    // name.
    flags.values[name] = args[++i];
  }
  return flags;
}

// "name=value" lines.
std::map<std::string, std::string> ReadSecrets(std::istream& in) {
  std::map<std::string, std::string> secrets;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a password may itself contain one: "admin-password=a=b" gives
    // "a=b". Lines without '=' are skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    secrets[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return secrets;
}

// Addresses are given as this node sees them: own becomes MasterIp and peer becomes PeerIp.
// KeepalivedFiles swaps the two for the other node.
HaAddressFamily Family(const std::string& vip, const std::string& own, const std::string& peer,
                       const std::string& gateway, const std::string& cidr,
                       const std::string& nic) {
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = vip;
  f.MasterIp = own;
  f.PeerIp = peer;
  f.Gateway = gateway;
  f.Cidr = cidr;
  f.Nic = nic;
  return f;
}

// Builds the same arguments for both nodes, always from the local node's point of view. The
// defaults describe the lab network, so a plain install needs only the secrets.
InstallArgs BuildArgs(const Flags& flags, const std::map<std::string, std::string>& secrets) {
  InstallArgs args;
  args.Nic = flags.Get("nic", "eth0");
  args.IPv4 = Family(flags.Get("vip", "198.51.100.100"), flags.Get("ip", "198.51.100.11"),
                     flags.Get("peer", "198.51.100.12"), flags.Get("gw", "198.51.100.1"),
                     flags.Get("cidr", "198.51.100.0/24"), args.Nic);
  // Without --dual IPv6 is not assigned here; IPv4 is always set and is always the primary family.
  if (flags.Has("dual")) {
    args.IPv6 = Family(flags.Get("vip6", "fd00:5ee::100"), flags.Get("ip6", "fd00:5ee::11"),
                       flags.Get("peer6", "fd00:5ee::12"), flags.Get("gw6", "fd00:5ee::1"),
                       flags.Get("cidr6", "fd00:5ee::/64"), args.Nic);
  }
  // The single-family fields below repeat the IPv4 values, so they must be filled after args.IPv4.
  const HaAddressFamily& primary = *args.IPv4;
  args.primaryFamily = "IPv4";
  args.VirtualIP = primary.VirtualIP;
  args.masterIp = primary.MasterIp;
  args.slaveIp = primary.PeerIp;
  args.Gateway = primary.Gateway;
  args.cidr = primary.Cidr;
  args.dbThisIp = args.masterIp;
  args.dbPeerIp = args.slaveIp;
  args.execUser = "root";
  args.slavePort = 22;
  args.Slave = args.execUser + "@" + args.slaveIp;
  args.vrid = std::stoi(flags.Get("vrid", "51"));
  args.priority = 100;
  args.secureMode = false;
  // The map is const, so operator[] is not available, and at() would throw for a missing name;
  // hence the count() test first.
  args.vrrpAuthPass = secrets.count("vrrp-password") ? secrets.at("vrrp-password") : "";
  args.admUser = BasicCredential{"nimvex_ha", secrets.count("admin-password")
                                                  ? secrets.at("admin-password")
                                                  : ""};
  args.pkgManager = "apt";
  args.mysqlConfigFile = paths::kAptMysqlConfig;
  args.iptablesRuleFile = paths::kAptIptablesRules;
  // These timing settings stay text, and are empty when their flag is not given.
  args.checkInterval = flags.Get("check-interval");
  args.checkTimeout = flags.Get("check-timeout");
  args.checkRetries = flags.Get("check-retries");
  args.baseInterval = flags.Get("base-interval");
  args.maxInterval = flags.Get("max-interval");
  args.flushBinLogInterval = flags.Get("flush-binlog-interval");
  return args;
}

// keepalived's four files for this node (local) or the peer (roles
// swapped, priority 99).
Result<KeepalivedAllConf> KeepalivedFiles(const InstallArgs& args, Node node) {
  // For the peer, own and peer addresses change places and the priority drops from 100 to 99, so
  // this node is preferred as the VIP holder. Both priorities are written here and not read from
  // args.priority.
  bool local = node == Node::kLocal;
  KeepalivedAllConf all = NewAllConf(args.VirtualIP, local ? args.masterIp : args.slaveIp,
                                     args.Nic, args.Gateway, args.vrid,
                                     local ? args.slaveIp : args.masterIp, local ? 100 : 99,
                                     args.vrrpAuthPass, args.secureMode, args.admUser);
  // The second family gets its own virtual router ID, one above the first: with the default 51 it
  // uses 52.
  if (std::optional<HaAddressFamily> second = secondaryFamily(args)) {
    Status st = all.SetSecondaryVip(second->VirtualIP, local ? second->MasterIp : second->PeerIp,
                                    second->Nic, second->Gateway,
                                    local ? second->PeerIp : second->MasterIp, args.vrid + 1);
    if (!st) return Fail(Error::Wrapf(st.error(), "secondary vip: {}", st.error()));
  }
  // Runs after the optional second VIP is set, and before FilesOf reads the generated texts.
  if (Status st = all.BuildConf(); !st) return Fail(st.error());
  return all;
}

// One file with its mode on each node. Modes are octal text, which WriteKeepalivedFiles converts.
struct FileToWrite {
  std::string path;
  std::string text;
  const char* local_mode;
  const char* peer_mode;
};

// Call this only after BuildConf has succeeded, as in KeepalivedFiles. The scripts get 0710 here
// but 0700 on the peer; the other two files have the same mode on both nodes.
std::vector<FileToWrite> FilesOf(KeepalivedAllConf& all) {
  return {{all.GetNotifierScriptPath(), all.Notifier, "0710", "0700"},
          {all.GetCheckerScriptPath(), all.Checker, "0710", "0700"},
          {all.GetKeepalivedConfPath(), all.Etcfile, "0600", "0600"},
          {kLogrotatePath, all.LRConf, "0644", "0644"}};
}

// Writes this node's files first, then generates and copies the peer's. The first failure returns
// at once and leaves the files already written in place.
Status WriteKeepalivedFiles(const InstallArgs& args, SshClient& peer) {
  Result<KeepalivedAllConf> local = KeepalivedFiles(args, Node::kLocal);
  if (!local) return Fail(Error::Wrapf(local.error(), "keepalived here: {}", local.error()));
  for (const FileToWrite& f : FilesOf(*local)) {
    // Base 8 matters: "0710" must become 456, the value of octal 0710, and not decimal 710.
    mode_t mode = static_cast<mode_t>(std::stoul(f.local_mode, nullptr, 8));
    if (Status st = WriteFileByCmd(f.path, f.text, mode); !st) {
      return Fail(Error::Wrapf(st.error(), "write {}: {}", f.path, st.error()));
    }
  }
  Result<KeepalivedAllConf> remote = KeepalivedFiles(args, Node::kPeer);
  if (!remote) return Fail(Error::Wrapf(remote.error(), "keepalived on peer: {}", remote.error()));
  for (const FileToWrite& f : FilesOf(*remote)) {
    mode_t mode = static_cast<mode_t>(std::stoul(f.peer_mode, nullptr, 8));
    if (Status st = ScpToPeer(peer, f.text, f.path, {mode, "root:root"}); !st) {
      return Fail(Error::Wrapf(st.error(), "write peer {}: {}", f.path, st.error()));
    }
  }
  return Ok();
}

// The install record on both nodes, written as the installation writes it.
Status WriteInstallRecords(const InstallArgs& args, SshClient& peer) {
  if (Result<InstallRecord> local = localSaveInstallArgs(args); !local) {
    return Fail(Error::Wrapf(local.error(), "install record here: {}", local.error()));
  }
  // No result is taken from this call, so the "test -s" that follows checks that the peer has a
  // record file that is not empty.
  saveInstallArgs(peer, args);
  if (Status st = RunSshCmdEx(peer, std::string("test -s ") + paths::kInstallRecord); !st) {
    return Fail(Error::Wrapf(st.error(), "install record on peer: {}", st.error()));
  }
  return Ok();
}

// Runs the steps in order and stops at the first failure: directories, HA scripts, keepalived
// files, the unit change, then the records. Writing the records last means they appear only after
// every earlier step has succeeded on both nodes.
Status Deploy(const InstallArgs& args, SshClient& peer) {
  // What the installation's preparation leaves: the scripts' directory.
  std::string dir = ShellQuote(paths::kToolBinDir);
  Status st = RunCmd("mkdir", {"-p", dir});
  // The peer's directory is attempted only if the local one succeeded, so one check below covers
  // both.
  if (st) st = RunSshCmdEx(peer, "mkdir -p " + dir);
  if (!st) return Fail(Error::Wrapf(st.error(), "create installation directory: {}", st.error()));
  if (st = doInstallHaScript(args, peer); !st) {
    return Fail(Error::Wrapf(st.error(), "install HA scripts: {}", st.error()));
  }
  if (st = WriteKeepalivedFiles(args, peer); !st) return st;
  if (st = doUpdateNimvexSystemctl(args, peer); !st) {
    return Fail(Error::Wrapf(st.error(), "order nimvex.service: {}", st.error()));
  }
  return WriteInstallRecords(args, peer);
}

Status Install(const Flags& flags) {
  // Reads standard input to its end, so the caller must close it before the deployment can begin.
  std::map<std::string, std::string> secrets = ReadSecrets(std::cin);
  for (const char* name : {"ssh-password", "admin-password", "vrrp-password"}) {
    // operator[] adds an empty entry for an absent name, so a missing secret and an empty one give
    // the same error, before any connection is made.
    if (secrets[name].empty()) return Failf("no {} on standard input", name);
  }
  InstallArgs args = BuildArgs(flags, secrets);
  // The deployment copies the tool and the daemon from beside "the running
  // tool": the built programs, not this one.
  ScopedSelfExecutable self(flags.Get("bin", "/opt/pavra2-dev/bin") + "/pavra2");

  Result<SshClientPtr> peer =
      getSshClient(args.execUser, args.slaveIp, secrets["ssh-password"], args.slavePort);
  if (!peer) return Fail(peer.error());
  // The status is kept rather than returned at once, so the session is closed after success and
  // failure alike, and the result of Close does not replace it.
  Status st = Deploy(args, **peer);
  (void)(*peer)->Close();
  return st;
}

// Changes only the node it runs on and opens no session, so each node needs its own run. Both
// numbers are required; --path may name another file.
Status WriteMyCnf(const Flags& flags) {
  if (!flags.Has("server-id") || !flags.Has("offset")) {
    return Fail(Error("my-cnf needs --server-id and --offset"));
  }
  return UpdateLocalMyCnf(std::stoi(flags.Get("server-id")), std::stoi(flags.Get("offset")),
                          flags.Get("path", paths::kAptMysqlConfig));
}

// Returns 2 when no verb is given, 1 for any reported failure and 0 on success.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: nvx-lab-deploy install|my-cnf [--flag value]...\n";
    return 2;
  }
  std::string verb = args.front();
  Result<Flags> flags = ParseFlags({args.begin() + 1, args.end()});
  // Turns a parse error into the common status, so it is printed like the others and *flags is
  // read only when parsing succeeded. Flags are parsed before the verb is checked, so a bad flag
  // is reported ahead of an unknown verb.
  Status st = flags ? Status{} : Status(Fail(flags.error()));
  if (st) {
    if (verb == "install") {
      st = Install(*flags);
    } else if (verb == "my-cnf") {
      st = WriteMyCnf(*flags);
    } else {
      st = Failf("unknown verb {}", verb);
    }
  }
  if (!st) {
    std::cerr << "nvx-lab-deploy " << verb << ": " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace nvx

int main(int argc, char** argv) { return nvx::Main(argc, argv); }
