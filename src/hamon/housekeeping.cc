/*
 * Reads how far the local replica and the peer's database have got, reads the peer's disk use, and
 * rotates the binary log. Both peer queries take the same path: PeerPort, then PeerFacts, then
 * PeerCommand, whose ssh call runs under a time limit before its output is parsed or trimmed.
 * Functions returning a Result hand the error up, while the bool checks journal it and answer
 * false, so a false may also mean "could not be read". periodicRefreshBinLog is a blocking loop
 * that holds its caller until the stop word is set.
 */
#include "hamon/housekeeping.h"

#include <fmt/format.h>

#include "base/journal.h"
#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "utils/command.h"
#include "utils/ssh_options.h"
#include "rt/node_info.h"

namespace nvx::hamon {
namespace {

constexpr char kBinLogScript[] = "/usr/local/pavra2/bin/pavra2-mysql-flush-binlog";
// Whatever the peer does, a reading of it ends within these.
constexpr auto kPeerStatusLimit = std::chrono::seconds(40);
constexpr auto kPeerDiskLimit = std::chrono::seconds(20);
constexpr auto kBinLogLimit = std::chrono::seconds(300);

// A recorded port of zero or less falls back to 22. A missing record is an error instead, so no
// connection is tried on a guessed port.
Result<int> PeerPort(const Daemon& d) {
  if (!d.record) return Failf("peer SSH port unknown: install record not read");
  return d.record->PeerPort > 0 ? d.record->PeerPort : 22;
}

// ssh to the peer in batch mode as `user` (empty: this process's user),
// with a connect time-out and keep-alive probes; the remote command line
// as one word.
ShellCmd PeerCommand(const std::string& user, const std::string& host, int port,
                     const std::string& remote) {
  std::vector<std::string> args;
  // sudo targets root by default, so neither an empty name nor root needs -u.
  if (!user.empty() && user != "root") args = {"-u", user};
  args.push_back("/usr/bin/ssh");
  std::vector<std::string> options = SshBatchOptions();
  args.insert(args.end(), options.begin(), options.end());
  // "accept-new" takes the key of a host not seen before but refuses a changed one, so no prompt
  // is needed. "--" ends the options, so the host cannot be read as one.
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new", "-p", std::to_string(port),
                           "-q", "--", host, remote});
  return NewCmd("sudo", std::move(args));
}

Result<NodeInfo> PeerFacts() {
  Result<NodeInfo> facts = GetNodeInfo();
  if (!facts) return Fail(Error::Wrapf(facts.error(), "failed to get node info: {}", facts.error()));
  // Without a peer address ssh would have no target, so this counts as a failure too.
  if (facts->PeerIp.empty()) return Failf("node info is nil");
  return facts;
}

}  // namespace

Result<bool> isReplicaDone() {
  Result<HaStatus> status = GetHaStatus();
  if (!status) return Fail(status.error());
  // The delay alone is not enough: it can read 0 while the SQL thread is stopped.
  return status->DbSyncTime == 0 && status->SlaveIoRunning && status->SlaveSqlRunning;
}

bool checkReplicaStatus() {
  Result<bool> done = isReplicaDone();
  if (!done) {
    JournalWarning(fmt::format("getting replica progress: {}", done.error()));
    return false;
  }
  if (!*done) {
    JournalWarning("replica still in progress");
    return false;
  }
  return true;
}

Result<HaStatus> getPeerNodeStatus(const Daemon& d) {
  // The port is settled first, so without a record neither the node facts nor ssh are tried.
  Result<int> port = PeerPort(d);
  if (!port) return Fail(port.error());
  Result<NodeInfo> facts = PeerFacts();
  if (!facts) return Fail(facts.error());
  facts->PeerPort = *port;
  ShellCmd cmd = PeerCommand(facts->ExecUser, facts->PeerIp, facts->PeerPort,
                             "sudo env TERM=dumb " + ShellQuote(paths::kHaStatusScript));
  cmd.SetTimeout(kPeerStatusLimit);
  Result<std::string> out = cmd.Output();
  if (!out) {
    return Fail(Error::Wrapf(out.error(), "failed to get peer status: {}", out.error()));
  }
  return ParseHaStatus(*out);
}

// On the peer, awk drops df's header and sort orders by the leading number: of "9%" and "43%",
// tail keeps "43%".
Result<std::string> getPeerDiskUsePercentage(const Daemon& d) {
  Result<int> port = PeerPort(d);
  if (!port) return Fail(port.error());
  Result<NodeInfo> facts = PeerFacts();
  if (!facts) return Fail(Error::Wrapf(facts.error(), "GetInstallRecord failed: {}", facts.error()));
  // The fuller of the root file system and the databases' one.
  ShellCmd cmd = PeerCommand("", facts->PeerIp, *port,
                             fmt::format("df -h / {} | awk 'NR>1 {{print $5}}' | sort -n | tail -n 1",
                                         paths::kDatabaseDataDir));
  cmd.SetTimeout(kPeerDiskLimit);
  Result<std::string> out = cmd.Output();
  if (!out) {
    return Fail(Error::Wrapf(out.error(), "check peer node disk space failed: {}", out.error()));
  }
  // The command's output ends in a newline: "40%\n" becomes "40%", with the percent sign kept.
  std::string figure = *out;
  while (!figure.empty() && std::isspace(static_cast<unsigned char>(figure.back()))) figure.pop_back();
  while (!figure.empty() && std::isspace(static_cast<unsigned char>(figure.front()))) {
    figure.erase(figure.begin());
  }
  return figure;
}

bool checkPeerReplicationStatus(const Daemon& d) {
  Result<HaStatus> peer = getPeerNodeStatus(d);
  if (!peer) {
    JournalWarning(fmt::format("failed to get peer db sync status, {}", peer.error()));
    return false;
  }
  if (peer->DbSyncTime != 0) {
    JournalWarning("peer db not synced");
    return false;
  }
  Result<FileInfo> marker = sys().fs->Stat(paths::kSingleRunMarker);
  // Any Stat error other than "not-found" leaves open whether the marker exists, so removal is
  // still tried. A definite "not-found" skips the block, which keeps the message from repeating
  // each time.
  if (marker || !marker.error().Is("not-found")) {
    JournalWarning("start salve because one db is synced, so remove single run mark");
    (void)sys().fs->Remove(paths::kSingleRunMarker);
  }
  return true;
}

RefreshOutcome RefreshBinLog() {
  std::string out;
  ShellCmd cmd = NewCmd("bash", {kBinLogScript});
  cmd.SetTimeout(kBinLogLimit);
  MaybeError error = cmd.Run();
  // The output is fetched before the error is looked at, so a failed run still reports what it
  // printed.
  out = cmd.outb();
  if (error) return {out, Error::Wrapf(*error, "pavra2-mysql-flush-binlog: {}", *error)};
  return {out, std::nullopt};
}

void periodicRefreshBinLog(const Daemon& d) {
  while (!d.stop.IsSet()) {
    RefreshOutcome r = RefreshBinLog();
    if (r.error) {
      JournalWarning(fmt::format("pavra2-mysql-flush-binlog: {}, stdout: {}", *r.error, r.out));
    } else {
      JournalInfo(fmt::format("pavra2-mysql-flush-binlog success: {}", r.out));
    }
    // A failed run waits the full interval like a successful one. Sleep returns true once the stop
    // is set, which ends the loop without another rotation.
    if (d.stop.Sleep(std::chrono::seconds(d.opts.flushBinLogInterval))) break;
  }
}

}  // namespace nvx::hamon
