// The isolation watch, a task beside the main loop with a round every
// second: a node whose gateway has been silent for kIsolationSilence and
// whose database peer cannot be reached either is cut off, whatever its
// replica still says (a replica notices a dead link only after the
// database's network time-out), and is fenced at once. A shorter silence
// is a blip and changes nothing; a silent gateway with the database peer
// in reach is left to the main loop's network watch, where the replica
// decides.
#pragma once

#include <chrono>
#include <string>

#include "hamon/daemon.h"
#include "hamon/mn_monitor.h"

namespace nvx::hamon {

// How long the gateway must stay silent before the database link is probed.
inline constexpr std::chrono::seconds kIsolationSilence{6};

class IsolationWatch {
 public:
  IsolationWatch(Daemon& d, MnMonitor& monitor);

  // Rounds a second apart until the stop word is set; returns at once when
  // the node has no gateway.
  void Run();
  // One round: the gateway, and the database link once it stayed silent.
  void Round();

 private:
  // The replication source: -dbPeerIp, or the peer.
  std::string dbPeer() const;

  Daemon& d_;
  MnMonitor& monitor_;
  std::chrono::steady_clock::time_point lastGatewayAnswer_;
};

}  // namespace nvx::hamon
