/*
 * Keeps the local keepalived running and resolves a VIP held by both nodes. Each round reads
 * keepalived's health, restarts it if it is stopped or frozen, and otherwise compares the VIPs
 * here with those the peer reports. Restarts go through restart(), which respects the fence and a
 * growing back-off, so a round may find one refused and go on to the conflict check. What carries
 * over between rounds is the restart count and time, the start of the current conflict and whether
 * a VIP was held.
 */
#include "hamon/keepalived_watch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "hamon/housekeeping.h"
#include "hamon/probes.h"
#include "metrics/exporter.h"
#include "rt/node_info.h"

namespace nvx::hamon {
namespace {

constexpr auto kRound = std::chrono::seconds(5);
constexpr auto kSystemctlLimit = std::chrono::seconds(90);
constexpr auto kCommandLimit = std::chrono::seconds(20);

// The pair's priorities as the installation writes them: 100 on one node,
// 99 on the other.
int PeerPriority(int own) { return own == 100 ? 99 : 100; }

std::string Names(const std::vector<std::string>& vips) { return fmt::format("{}", fmt::join(vips, ", ")); }

}  // namespace

KeepalivedWatch::KeepalivedWatch(Daemon& d, MnMonitor& monitor) : d_(d), monitor_(monitor) {}

void KeepalivedWatch::Run() {
  while (!d_.stop.IsSet()) {
    Round();
    if (d_.stop.Sleep(kRound)) break;
  }
}

void KeepalivedWatch::Round() {
  // heldVip_ is last round's finding. With it, a VIP that left between two rounds is still
  // noticed, although the devices no longer show it.
  bool had_vip = heldVip_ || !heldHere().empty();
  KeepalivedReading local = ReadKeepalived();
  // The back-off is forgotten only when keepalived is healthy and the last restart lies at least
  // maxInterval back, so a service that keeps dying does not start again from zero wait.
  if (local.health == KeepalivedHealth::kHealthy && restarts_ > 0 &&
      sys().clock->Steady() - lastRestart_ >= std::chrono::seconds(d_.opts.maxInterval)) {
    restarts_ = 0;
  }
  // A stopped or frozen keepalived advertises nothing: the VIPs it left on
  // this node go with its restart, without waiting to see the peer take
  // them (the peer's status takes seconds to read).
  if (local.health == KeepalivedHealth::kStopped || local.health == KeepalivedHealth::kFrozen) {
    // False means that the node is fenced or the back-off still runs. The conflict check then
    // follows, so a VIP shared with the peer can still be given up.
    if (restart(fmt::format("keepalived is not running ({})", local.detail), local, heldHere())) {
      endSessionsIfVipLeft(had_vip);
      return;
    }
  }
  checkVipHolders(local);
  endSessionsIfVipLeft(had_vip);
}

void KeepalivedWatch::endSessionsIfVipLeft(bool had_vip) {
  heldVip_ = !heldHere().empty();
  // Acts on the change from held to not held. With two VIPs, losing one is not enough: both must
  // be gone.
  if (!had_vip || heldVip_ || !d_.hooks.end_client_sessions) return;
  // A task of its own: a database that does not answer (frozen, wedged)
  // must not hold the watch's rounds up.
  d_.hooks.start_task([end = d_.hooks.end_client_sessions] {
    Result<int> ended = end();
    if (!ended) {
      JournalAlert(fmt::format("VIP left this node, ending client database sessions: {}", ended.error()));
      return;
    }
    JournalWarning(fmt::format("VIP left this node, ended {} client database sessions", *ended));
  });
}

std::vector<KeepalivedWatch::HeldVip> KeepalivedWatch::heldHere() const {
  std::vector<HeldVip> places = {{d_.opts.vip, d_.opts.dev}};
  if (d_.opts.DualStack()) places.push_back({d_.opts.vip6, d_.opts.Dev6()});
  std::vector<HeldVip> held;
  for (const HeldVip& p : places) {
    Result<bool> holds = deviceContainsIp(p.dev, p.vip);
    // A device that cannot be read counts as not holding the VIP.
    if (holds && *holds) held.push_back(p);
  }
  return held;
}

// Returns whether a conflict is known to exist, not whether something was done about it. The peer
// is asked over SSH only when this node holds a VIP.
bool KeepalivedWatch::checkVipHolders(const KeepalivedReading& local) {
  std::vector<HeldVip> held = heldHere();
  std::vector<HeldVip> shared;
  if (!held.empty()) {
    Result<HaStatus> peer = getPeerNodeStatus(d_);
    // Nothing known of the peer: neither a conflict nor its end.
    if (!peer) return false;
    for (const HeldVip& h : held) {
      // The IPv4 and IPv6 VIPs are judged separately, so one may be shared while the other is not.
      // A peer that reports no IPv6 part does not hold the second.
      bool peer_holds = h.vip == d_.opts.vip ? peer->OwnsVip : (peer->IPv6 && peer->IPv6->OwnsVip);
      if (peer_holds) shared.push_back(h);
    }
  }
  std::vector<std::string> names;
  for (const HeldVip& s : shared) names.push_back(s.vip);
  if (shared.empty()) {
    if (conflictSince_) {
      JournalInfo("VIP held by one node again");
      conflictSince_.reset();
    }
    return false;
  }

  auto now = sys().clock->Steady();
  // The start is recorded once per conflict, so the metric and the alert come once rather than
  // every round.
  if (!conflictSince_) {
    conflictSince_ = now;
    metrics::DaemonMetrics().AddVipConflict();
    JournalAlert(fmt::format("VIP [{}] held by this node and by the peer [{}]", Names(names), d_.opts.peer));
  }

  // A fenced node gives the address up without a restart, which restart() would refuse anyway.
  if (monitor_.hasFencer()) {
    JournalAlert(fmt::format("VIP [{}] on a fenced node, giving it up", Names(names)));
    removeAddresses(shared);
    return true;
  }

  std::string unsound = local.detail;
  // A healthy reading has no detail, so the notifier's last recorded state decides: a node that
  // holds the VIP without being MASTER is not sound.
  if (local.health == KeepalivedHealth::kHealthy) unsound = notMasterFor(shared);
  if (local.health != KeepalivedHealth::kUnknown && !unsound.empty()) {
    // The address goes at once; the restart may wait for its back-off.
    JournalAlert(fmt::format("VIP [{}] held by both nodes and keepalived here is not sound ({}): "
                             "giving the VIP up",
                             Names(names), unsound));
    removeAddresses(shared);
    // The list is empty because the addresses were removed just above.
    restart("keepalived not sound", local, {});
    return true;
  }

  // Both keepalived sound: VRRP settles it, or the lower priority yields.
  if (now - *conflictSince_ < kVrrpSettleTime) return true;
  std::string why;
  // Unless this node is known to have the lower priority it keeps the VIP and leaves yielding to
  // the peer.
  if (!lowerPriority(&why)) return true;
  restart(fmt::format("VIP [{}] still held by both nodes after {}s and {}: yielding", Names(names),
                      std::chrono::duration_cast<std::chrono::seconds>(now - *conflictSince_).count(), why),
          local, shared);
  return true;
}

std::string KeepalivedWatch::notMasterFor(const std::vector<HeldVip>& shared) const {
  Result<std::string> log = sys().fs->ReadFile(paths::kKeepalivedStatusLog);
  // An unreadable log, or one without a line for the VIP, is no evidence against keepalived, so
  // the answer is empty.
  if (!log) return "";
  for (const HeldVip& s : shared) {
    std::string state = LastRecordedState(*log, s.vip);
    if (!state.empty() && state != "MASTER") return fmt::format("last state for {}: {}", s.vip, state);
  }
  return "";
}

bool KeepalivedWatch::lowerPriority(std::string* why) const {
  Result<NodeInfo> facts = GetKeepalivedNodeFacts();
  if (!facts) {
    JournalWarning(fmt::format("VIP conflict: own VRRP priority unknown: {}", facts.error()));
    return false;
  }
  int peer = PeerPriority(facts->Priority);
  *why = fmt::format("this node has the lower priority ({} < {})", facts->Priority, peer);
  // With 99 here the peer is taken to have 100 and this node yields; with 100 here the peer has 99
  // and it does not. The two nodes thus do not both yield.
  return facts->Priority < peer;
}

std::chrono::seconds KeepalivedWatch::backOff() const {
  // 0 before the first restart, then -baseInterval doubled after each one
  // up to -maxInterval.
  if (restarts_ == 0) return std::chrono::seconds(0);
  // The cap keeps the shift count well below 64 bits. With a base of 10 and a maximum of 60, the
  // waits after successive restarts are 10, 20, 40 and then 60, since 80 is cut.
  int doublings = std::min(restarts_ - 1, 30);
  int64_t wait = std::min<int64_t>(int64_t{d_.opts.baseInterval} << doublings, d_.opts.maxInterval);
  return std::chrono::seconds(wait);
}

bool KeepalivedWatch::restart(const std::string& why, const KeepalivedReading& local,
                              const std::vector<HeldVip>& give_up) {
  // Held through the whole restart, so that other holders of this lock cannot act on keepalived
  // between the fence check and the systemctl call.
  std::lock_guard<std::mutex> lock(monitor_.keepalivedLock());
  if (monitor_.hasFencer()) return false;
  auto now = sys().clock->Steady();
  if (restarts_ > 0 && now - lastRestart_ < backOff()) return false;
  JournalAlert(fmt::format("{}, restarting keepalived", why));
  if (!local.frozen_pids.empty()) {
    // SIGKILL ends even a stopped process, whereas SIGTERM would stay pending until it is
    // continued.
    std::vector<std::string> args = {"-KILL"};
    args.insert(args.end(), local.frozen_pids.begin(), local.frozen_pids.end());
    if (MaybeError e = RunLocal("kill", args, kCommandLimit)) {
      JournalAlert(fmt::format("kill frozen keepalived: {}", *e));
    }
  }
  // Done before the restart: afterwards it could take away an address that the new keepalived has
  // just added.
  removeAddresses(give_up);
  if (MaybeError e = RunLocal("systemctl", {"restart", "keepalived"}, kSystemctlLimit)) {
    JournalAlert(fmt::format("restart keepalived: {}", *e));
  }
  metrics::DaemonMetrics().AddKeepalivedRestart();
  // Counted even if systemctl failed, so repeated failures are spaced out too. The time stored was
  // read before the commands ran, so the back-off includes their duration.
  ++restarts_;
  lastRestart_ = now;
  return true;
}

void KeepalivedWatch::removeAddresses(const std::vector<HeldVip>& vips) {
  for (const HeldVip& v : vips) {
    // keepalived adds a VIP written without a prefix as a host address.
    std::string address = v.vip + (hamonIsIPv6Address(v.vip) ? "/128" : "/32");
    // A failed removal is logged and the next address is still tried.
    if (MaybeError e = RunLocal("ip", {"addr", "del", address, "dev", v.dev}, kCommandLimit)) {
      JournalAlert(fmt::format("remove VIP {} from {}: {}", v.vip, v.dev, *e));
    }
  }
}

}  // namespace nvx::hamon
