/*
 * Fences a node that has lost both its gateway and its database peer. Run calls Round until the
 * stop, and each answered ping moves lastGatewayAnswer_ forward. Once the silence is long enough,
 * the database port decides between leaving the node alone and fencing it.
 */
#include "hamon/isolation_watch.h"

#include <fmt/format.h>

#include "base/journal.h"
#include "base/system.h"
#include "hamon/probes.h"

namespace nvx::hamon {
namespace {

constexpr auto kRound = std::chrono::seconds(1);
constexpr int kDatabasePort = 3306;
constexpr auto kLinkProbeLimit = std::chrono::seconds(1);

}  // namespace

IsolationWatch::IsolationWatch(Daemon& d, MnMonitor& monitor)
    : d_(d), monitor_(monitor), lastGatewayAnswer_(sys().clock->Steady()) {}

void IsolationWatch::Run() {
  if (d_.opts.gw.empty()) return;
  while (!d_.stop.IsSet()) {
    Round();
    if (d_.stop.Sleep(kRound)) break;
  }
}

std::string IsolationWatch::dbPeer() const {
  return d_.opts.dbPeerIp.empty() ? d_.opts.peer : d_.opts.dbPeerIp;
}

void IsolationWatch::Round() {
  // A fenced node waits for the main loop to lift the fence; the silence
  // is counted afresh from then on.
  if (monitor_.hasFencer() || QuickPing(d_.opts.gw)) {
    lastGatewayAnswer_ = sys().clock->Steady();
    return;
  }
  auto silent = std::chrono::duration_cast<std::chrono::seconds>(sys().clock->Steady() - lastGatewayAnswer_);
  if (silent < kIsolationSilence) return;
  std::string peer = dbPeer();
  if (TcpAnswers(peer, kDatabasePort, kLinkProbeLimit)) return;
  // The probe may have taken up to a second, in which the main loop can have fenced the node.
  // Asking again avoids an alert for a fence already in place.
  if (monitor_.hasFencer()) return;
  JournalAlert(fmt::format("gateway [{}] silent for {} s and database peer [{}] unreachable, stopping MN.",
                           d_.opts.gw, silent.count(), peer));
  monitor_.fenceUnlessFenced();
}

}  // namespace nvx::hamon
