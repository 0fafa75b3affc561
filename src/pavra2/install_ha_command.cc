// install-ha: its options, the install arguments from them or from a
// -config file, the generated values (router id, VRRP password, database
// accounts), then the installation itself.
#include <fmt/format.h>

#include <iostream>

#include "base/shell.h"
#include "base/system.h"
#include "install/install_args_input.h"
#include "install/install_args_rules.h"
#include "install/install_ha.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "peer/ssh_address.h"
#include "rt/sys_info.h"
#include "utils/random.h"

namespace nvx::pavra2 {
namespace {

// Shared by the VRRP password and the passwords of both database accounts.
constexpr int kPasswordLength = 16;
// Router ids run from 1 to 255, and a dual-stack pair's second instance
// takes the id after the first: drawing from 1 to 254 keeps both valid.
constexpr int kRouterIdDraw = 255;

// The flag values as pointers, so they can be handed around before parsing; doInstallHA reads them
// once Parse has succeeded.
struct InstallFlags {
  std::string* slave;
  std::string* myip;
  std::string* vip;
  std::string* gateway;
  std::string* datalink;
  std::string* nic;
  std::string* time_server;
  std::string* db_root_pw;
  int* timeout;
  std::string* cidr;
  bool* yes;
  bool* force;
  std::string* repo;
  std::string* config;
  bool* securemode;
};

InstallFlags DefineFlags(cli::FlagSet& flags) {
  InstallFlags f;
  f.slave = flags.String("slave", "", "SSH connection info of slave node (e.g. user[:pass]@host[:port])");
  f.myip = flags.String("myip", "", "my IP address used for DB synchronization");
  f.vip = flags.String("vip", "", "the virtual IP address for HA setup");
  f.gateway = flags.String("gateway", "", "the gateway IP address for HA setup");
  f.datalink = flags.String("datalink", "", "the physical interface for DB replication");
  f.nic = flags.String("nic", "br_eth0", "the physical interface for VIP, e.g. 'br_eth0', 'eth0'");
  f.time_server = flags.String("time-server", "",
                               "the network time servers to be synced with, splitted by ','");
  f.db_root_pw = flags.String("db-root-pw", "", "MySQL/Mariadb root password");
  f.timeout = flags.Int("timeout", 600, "Timeout in seconds for DB initial replication");
  f.cidr = flags.String("cidr", "", "IPNet that holds node IP, slave IP, virtual IP and gateway");
  f.yes = flags.Bool("yes", false, "Assumes 'yes' for all prompts");
  f.force = flags.Bool("force", false, "Force installation if exsiting DB not synced");
  f.repo = flags.String("repo", "nimvex-local", "Yum or apt repo to be used");
  f.config = flags.String("config", "", "configuration file used to setup HA");
  f.securemode = flags.Bool("securemode", false, "Enable secure mode configuration");
  return f;
}

// Takes the port from a login such as user@host:2222, which gives 2222. A login that can't be
// parsed yields the default port instead of an error; doInstallHA parses the same text again later
// and reports the failure there.
int PortOfLogin(const std::string& login) {
  Result<loginInfo> info = parseLoginInfo(login);
  if (!info) return kDefaultSshPort;
  return ParseSshAddrInfo(info->addr).port;
}

// Reads, decodes, builds, normalizes and validates in that order, since each step works on the
// result of the one before. On failure args may be partly filled, so the caller must not go on
// with it.
Status ArgsFromConfig(const std::string& path, InstallArgs& args) {
  Result<std::string> text = sys().fs->ReadFile(path);
  if (!text) return Fail(text.error());
  VisibleInstallArgs visible;
  if (Status st = decodeVisibleInstallArgsLenient(*text, visible); !st) {
    return Fail(Error::Wrapf(st.error(), "parse {}: {}", path, st.error()));
  }
  if (Status st = buildInstallArgs(visible, args); !st) return st;
  if (Status st = normalizeInstallArgs(args); !st) return st;
  return validateHaFamilyInterfaces(&args, visible.Interface);
}

// Copies the values as typed, without the normalizing step of the config path. Timeout, CIDR,
// prompts, force and repository are missing here because doInstallHA sets them for both sources.
void ArgsFromFlags(const InstallFlags& f, InstallArgs& args) {
  args.Slave = *f.slave;
  args.slavePort = PortOfLogin(*f.slave);
  args.DbRootPass = *f.db_root_pw;
  args.VirtualIP = *f.vip;
  args.Gateway = *f.gateway;
  args.DataLink = *f.datalink;
  args.Nic = *f.nic;
  args.timeServer = *f.time_server;
  args.masterIp = *f.myip;
  args.secureMode = *f.securemode;
}

}  // namespace

Status doInstallHA(GlobalOpt& opt, const std::vector<std::string>& words) {
  cli::FlagSet flags = NewCommandFlags(opt, "install-ha");
  InstallFlags f = DefineFlags(flags);
  if (Status parsed = flags.Parse(words); !parsed) return parsed;
  // Zero and negative values are refused before a config file is read or a password generated.
  if (*f.timeout < 1) return Failf("unexpected timeout: {}", *f.timeout);

  InstallArgs args;
  // With -config, the flags that ArgsFromFlags copies, such as -slave and -vip, are not read at
  // all. The two sources are not merged.
  if (!f.config->empty()) {
    if (Status st = ArgsFromConfig(*f.config, args); !st) return st;
  } else {
    ArgsFromFlags(f, args);
  }

  // Assigned after both branches, so it replaces whatever the chosen source left in the field.
  args.vrid = RandomPositiveIntn(kRouterIdDraw);
  std::cout << fmt::format("Local Keepalived Virtual Router ID:  {}\n", args.vrid);
  args.vrrpAuthPass = RandomString(kPasswordLength);
  std::cout << fmt::format("Local Keepalived VRRP Instance authentication pass:  {}\n",
                           kPasswordMask);

  // Covers both sources, and comes before the system is inspected or the installation starts.
  if (Status st = checkMustHaveArgs(args); !st) return st;
  // A failure here doesn't end the command; the three fields then keep the values they had.
  if (Result<SysInfo> info = GetSysInfo()) {
    args.pkgManager = info->PkgManager;
    args.mysqlConfigFile = info->MysqlConfigFile;
    args.iptablesRuleFile = info->IptablesRuleFile;
  }
  // These come from the flags even with -config and overwrite what the file gave, so a flag left
  // out puts its default in place, such as 600 for the timeout.
  args.syncTimeout = *f.timeout;
  args.cidr = *f.cidr;
  args.assumeYes = *f.yes;
  args.force = *f.force;
  args.Repo = *f.repo;
  // Two separate draws, so the accounts don't share a password. A new run generates new ones.
  args.repUser = BasicCredential{"nimvex_slave", RandomString(kPasswordLength)};
  args.admUser = BasicCredential{"nimvex_ha", RandomString(kPasswordLength)};

  Result<loginInfo> login = parseLoginInfo(args.Slave);
  if (!login) return Failf("parse {}: {}", *f.config, login.error());
  // db-sync later logs in to the peer as the execUser of the install record.
  args.execUser = login->user;
  // opt.tasks is dereferenced here and must be set by the caller.
  return doInstall(args, *opt.tasks);
}

}  // namespace nvx::pavra2
