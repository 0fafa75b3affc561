/*
 * Holds checks and lookups for an install: that the program is not installing over itself, which
 * address is the master's, that both nodes report the same version, and that an existing pair is
 * not reinstalled from the staler side. Local commands run through Bash or the local SQL client,
 * remote ones through the ssh client. Depending on the check, a failed command becomes an error,
 * an empty string or a fallback. For an unhealthy pair, doPrecheck fetches the last replica line
 * from each node's log and compares the times that parseTimeStamp reads from them.
 */
#include "install/precheck.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "install/db_client.h"
#include "install/network_checks.h"
#include "peer/ssh_session.h"
#include "rt/ha_status.h"
#include "rt/node_info.h"
#include "scripts/deploy_sources.h"
#include "scripts/keepalived_conf.h"
#include "utils/command.h"
#include "utils/ip_address.h"
#include "utils/nimvex_ctl.h"

namespace nvx {
namespace {

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Two address texts name the same address (written alike or not).
bool SameAddress(const std::string& a, const std::string& b) {
  std::optional<IPAddress> x = IPAddress::Parse(NormalizeIPLiteral(a));
  std::optional<IPAddress> y = IPAddress::Parse(NormalizeIPLiteral(b));
  // Spelling does not matter once both parse: fd00:0:0::6 equals fd00::6. If either does not
  // parse, the normalized texts decide.
  if (x && y) return *x == *y;
  return NormalizeIPLiteral(a) == NormalizeIPLiteral(b);
}

// What a failed local run explains: its standard error, else the error.
std::string Explanation(const Bash::Outcome& outcome) {
  std::string err = Trim(outcome.stderr_text);
  if (!err.empty() || !outcome.error) return err;
  return outcome.error->message();
}

Bash::Outcome RunNimvexCtl(const std::string& words) {
  Bash run;
  run.Sudo = true;
  run.Script = std::string(kNimvexCtl) + " " + words;
  return run.RunWithReturn();
}

const char kSchemaVersionQuery[] =
    "select version from nimvex.schema_version order by version_rank desc limit 1;";

const char kForceHint[] =
    "\n- Use '-force' to skip this sanity check;\n- or, double check your environment "
    "(recommended)";

// The last "Replica completely" line of the service-check log, trimmed;
// empty when there is none (or no log).
std::string ReplicaLineScript(const std::string& vip) {
  // Without pipefail the exit status would be tail's, hiding a grep that found nothing or could
  // not open the log. --text makes grep print matching lines even if the log holds bytes that look
  // binary.
  return fmt::format("set -o pipefail; grep --text 'Replica completely' {} | tail -1",
                     ShellQuote(ServiceCheckLogPath(vip)));
}

std::string LocalReplicaLine(const std::string& vip) {
  Bash run;
  // The log belongs to root: read it the way the peer's is read.
  run.Sudo = true;
  run.Script = ReplicaLineScript(vip);
  Bash::Outcome outcome = run.RunWithReturn();
  if (outcome.error) return "";
  return Trim(outcome.stdout_text);
}

std::string PeerReplicaLine(SshClient& client, const std::string& vip) {
  // A failed remote run and a log without the line both come back empty, and doPrecheck treats
  // them alike.
  Result<std::string> out = GetSshScriptOutput(client, "", ReplicaLineScript(vip), true);
  if (!out) return "";
  return Trim(*out);
}

// "YYYY-MM-DD" and "hh:mm:ss", strictly, as seconds since the epoch.
std::optional<std::chrono::sys_seconds> ParseDateTime(const std::string& date,
                                                      const std::string& time) {
  // Does no bounds check of its own, so the length tests below must come before the calls.
  auto digits = [](const std::string& s, size_t pos, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  std::optional<int> y = digits(date, 0, 4), mo = digits(date, 5, 2), d = digits(date, 8, 2);
  std::optional<int> h = digits(time, 0, 2), mi = digits(time, 3, 2), s = digits(time, 6, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*mo),
                                  std::chrono::day(*d)};
  // ok() rejects days the month lacks, such as 2023-02-30. A leap second written 23:59:60 is
  // refused too.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*s);
}

}  // namespace

// Device and inode identify a file whatever path names it, so hard links match. A failed Stat
// gives false, so a missing file equals nothing.
bool isSameFile(const std::string& a, const std::string& b) {
  Result<FileInfo> x = sys().fs->Stat(a);
  Result<FileInfo> y = sys().fs->Stat(b);
  return x && y && x->device == y->device && x->inode == y->inode;
}

// On a node where the tool is not installed yet, isSameFile is false and the check passes.
Status checkExecutable() {
  std::string self = SelfExecutablePath();
  if (self.empty()) return Failf("find the running program: readlink /proc/self/exe failed");
  if (isSameFile(self, paths::kInstalledTool)) {
    return Failf("ERROR: you are installing {} to {}", paths::kInstalledTool,
                 paths::kInstalledTool);
  }
  return Ok();
}

Result<std::string> chooseMasterIp(const std::vector<std::string>& addresses,
                                   const std::string& vip, const std::string& nic) {
  if (addresses.size() == 1) {
    if (SameAddress(addresses[0], vip)) return Failf("No valid IP found for {}", nic);
    return addresses[0];
  }
  if (addresses.size() == 2) {
    std::vector<std::string> others;
    for (const std::string& a : addresses) {
      if (!SameAddress(a, vip)) others.push_back(a);
    }
    if (others.size() == 1) return others[0];
  }
  if (addresses.empty()) return Failf("No valid IP found for {}", nic);
  return Failf("Too many IP address for {}", nic);
}

Status setMasterIpAddr(InstallArgs& args) {
  // The family of the VIP; before the families are split out of the
  // top-level fields, the top-level VIP stands for it.
  std::optional<HaAddressFamily> primary = selectPrimaryFamily(args);
  std::string vip = !args.VirtualIP.empty() ? args.VirtualIP : primary ? primary->VirtualIP : "";
  // Points into args, so the chosen address can be written back to the family itself at the end.
  // It stays null when no family carries this VIP, and then only the top-level masterIp is set.
  std::optional<HaAddressFamily>* family = nullptr;
  for (std::optional<HaAddressFamily>* f : {&args.IPv4, &args.IPv6}) {
    if (*f && SameAddress((*f)->VirtualIP, vip)) family = f;
  }

  Result<std::vector<std::string>> addresses =
      LookupDeviceAddresses(args.Nic, false, isIPv6Address(vip) ? 6 : 4);
  if (!addresses) {
    return Fail(Error::Wrapf(addresses.error(), "get IP address for {} failed: {}", args.Nic,
                             addresses.error()));
  }

  // An address that is already given, at the top level or else in the family, is only verified
  // against the interface and keeps its spelling. chooseMasterIp is used when neither is set.
  std::string given = args.masterIp;
  if (given.empty() && family) given = (*family)->MasterIp;
  std::string chosen;
  if (!given.empty()) {
    bool found = false;
    for (const std::string& a : *addresses) found = found || SameAddress(a, given);
    if (!found) return Failf("Interface {} does not have IP address {}", args.Nic, given);
    chosen = given;
  } else {
    Result<std::string> picked = chooseMasterIp(*addresses, vip, args.Nic);
    if (!picked) return Fail(picked.error());
    chosen = *picked;
  }
  args.masterIp = chosen;
  if (family) (*family)->MasterIp = chosen;
  return Ok();
}

std::string getIpAddress(const std::string& remote_address) {
  std::string host = remote_address;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos) host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  return host;
}

Result<std::string> getDeployMode() {
  Bash::Outcome outcome = RunNimvexCtl("get_configuration deploy_mode");
  if (outcome.error) {
    return Fail(
        Error::Wrapf(*outcome.error, "cannot get master deploy mode: {}", Explanation(outcome)));
  }
  return Trim(outcome.stdout_text);
}

Status checkNimvexVersion(const InstallArgs& args, SshClient& client) {
  Result<std::string> mode = getDeployMode();
  // A failed mode query does not stop the check; it falls through to the comparison of schema
  // versions.
  if (mode && *mode == "tvr") return checkTvrVersion(args, client);
  return defaulCheckNimvexVersion(args, client);
}

Status defaulCheckNimvexVersion(const InstallArgs& args, SshClient& client) {
  const DbLogin root{"root", args.DbRootPass};
  // -s and -N leave out the table layout and the column heading, so the output is just the version
  // value to compare.
  const std::vector<std::string> options = {"-s", "-N"};
  const std::vector<std::string> secrets = {args.DbRootPass};

  SqlRun local = RunLocalSql(root, kSchemaVersionQuery, options);
  if (local.error) {
    // The client's output, when not blank, takes the place of the error's message; either one goes
    // through MaskPassword before it is shown.
    std::string why = Trim(local.output).empty() ? local.error->message() : Trim(local.output);
    return Fail(Error::Wrapf(*local.error, "cannot get master nimvex version: {}",
                             MaskPassword(why, secrets)));
  }
  std::string master = Trim(local.output);
  std::cout << fmt::format("Nimvex version @ {}: {}\n", args.masterIp, master);

  SqlRun peer = RunPeerSql(client, root, kSchemaVersionQuery, options);
  if (peer.error) {
    return Fail(Error::Wrapf(*peer.error, "cannot get slave nimvex version: {}",
                             MaskPassword(peer.error->message(), secrets)));
  }
  std::string slave = Trim(peer.output);
  std::cout << fmt::format("Nimvex version @ {}: {}\n", args.slaveIp, slave);

  if (master != slave) return Failf("Nimvex version mismatch");
  return Ok();
}

Status checkTvrVersion(const InstallArgs& args, SshClient& client) {
  // Taken whatever the exit status: an older control command may print the
  // version and still fail.
  std::string master = Trim(RunNimvexCtl("get_version -a").stdout_text);
  std::cout << fmt::format("Nimvex-Tavrion version @ {}: {}\n", args.masterIp, master);

  Result<std::string> peer =
      GetSshScriptOutput(client, "", std::string(kNimvexCtl) + " get_version -a", true);
  if (!peer) {
    return Fail(Error::Wrapf(peer.error(), "cannot get slave nimvex version: {}", peer.error()));
  }
  std::string slave = Trim(*peer);
  std::cout << fmt::format("Nimvex-Tavrion version @ {}: {}\n", args.slaveIp, slave);

  if (master != slave) return Failf("Nimvex version mismatch");
  return Ok();
}

// An unhealthy pair may be reinstalled from this node unless the peer looks newer. A replica line
// found on one side alone counts as that side being newer; with lines on both, their times decide.
Status doPrecheck(const InstallArgs& args, SshClient& client) {
  if (args.force) return Ok();
  Result<NodeInfo> installed = GetNodeInfo();
  if (!installed) return Ok();  // no pair installed here

  // Comes before the status query, so even a healthy pair cannot be pointed at another peer
  // without force.
  if (!SameAddress(installed->PeerIp, args.slaveIp)) {
    return Failf("Peer[{}] exists: cannot switch to {}", installed->PeerIp, args.slaveIp);
  }

  Result<HaStatus> status = GetHaStatus();
  if (!status) {
    return Fail(Error::Wrapf(status.error(),
                             "pavra2 already exists, but failed to get replica "
                             "status.{}",
                             kForceHint));
  }
  if (status->Ok()) return Ok();

  std::string peer_line = PeerReplicaLine(client, installed->VirtualIp);
  std::string local_line = LocalReplicaLine(installed->VirtualIp);
  if (peer_line.empty() && !local_line.empty()) return Ok();
  if (!peer_line.empty() && local_line.empty()) {
    return Failf("pavra2 already exists, but remote replia seems newer.{}", kForceHint);
  }
  if (peer_line.empty() && local_line.empty()) {
    return Failf(
        "pavra2 already exists, but can't identify which replica is newer.\n- Use '-force' to "
        "skip this sanity check;\n- or, further check 'Seconds_Behind_Master' from ('pavra2 "
        "status')");
  }
  TimeStamp peer = parseTimeStamp(peer_line);
  TimeStamp local = parseTimeStamp(local_line);
  // The stamps hold whole seconds, so this margin lets the peer be up to 4 seconds ahead and
  // refuses at 5: with local at 10:00:00, a peer at 10:00:04 passes and one at 10:00:05 fails.
  if (peer.time > local.time + std::chrono::nanoseconds(4999999999)) {
    return Failf("Peer replica is synchronized at {} (newer than local {})", peer.text, local.text);
  }
  return Ok();
}

TimeStamp parseTimeStamp(std::string_view line) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(line)};
  std::string field;
  while (in >> field) fields.push_back(field);

  TimeStamp stamp;
  // The earliest possible time stands for "not parsed", so a peer stamp that cannot be read never
  // counts as newer.
  stamp.time = std::chrono::system_clock::time_point::min();
  if (fields.size() < 3) {
    if (fields.size() == 2) stamp.text = fields[1];
    return stamp;
  }
  // The first word of the line is skipped; the next two are date and time. The text is kept as
  // written, even when it does not parse, for use in messages.
  stamp.text = fields[1] + " " + fields[2];
  std::optional<std::chrono::sys_seconds> at = ParseDateTime(fields[1], fields[2]);
  // Out of the clock's range counts as not parsed, not as a wrapped time.
  using SystemClock = std::chrono::system_clock;
  // ParseDateTime lets years 0000 to 9999 through, but a clock that counts 64-bit nanoseconds ends
  // in 2262. Rounding the minimum up and the maximum down keeps both limits inside the clock's
  // range, so the cast below cannot overflow.
  const auto earliest = std::chrono::ceil<std::chrono::seconds>(SystemClock::time_point::min());
  const auto latest = std::chrono::floor<std::chrono::seconds>(SystemClock::time_point::max());
  if (at && *at >= earliest && *at <= latest) {
    stamp.time = std::chrono::time_point_cast<SystemClock::duration>(*at);
  }
  return stamp;
}

}  // namespace nvx
