// The monitor daemon's metrics exporter: "/metrics" in the Prometheus text
// format on port 18081 (or the platform's Prometheus.pavra2ExporterPort).
//
// The replication delay and the gateway reachability come from the HA
// status records the daemon reads anyway: a queue of two, registered as a
// status listener, is offered each record without waiting, and each scrape
// takes at most one. The daemon's own state (VIP ownership, peer, replica
// threads, fencing, demotions) is kept in HaMetrics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/exposition.h"
#include "rt/ha_status.h"
#include "rt/status_listeners.h"

namespace httplib {
class Server;
}

namespace nvx::metrics {

inline constexpr char kNodeLabel[] = "ManagementNodeIP";
inline constexpr int kDefaultExporterPort = 18081;
inline constexpr std::chrono::seconds kExporterRetry{5};
inline constexpr std::chrono::seconds kStatusCollectorInterval{5};

// The queue the status readers feed.
std::shared_ptr<StatusQueue> NewStatusQueue();

// The daemon's own gauges and counters. Thread-safe; a gauge shows up once
// it has been set, counters from the start.
class HaMetrics {
 public:
  void SetVipOwned(bool owned);
  void SetPeerReachable(bool reachable);
  void SetReplicaThreads(bool io_running, bool sql_running);
  void SetFenced(bool fenced);
  void AddDemotion();
  void AddFence();
  // keepalived restarted by the daemon because it was stopped or frozen, or
  // to end a VIP held by both nodes.
  void AddKeepalivedRestart();
  // A VIP found on both nodes at once (counted once until it ends).
  void AddVipConflict();
  // The gauges taken from a status record of this node.
  void ObserveLocalStatus(const HaStatus& status);

  void Describe(std::vector<MetricDesc>& out) const;
  void Emit(const std::string& label, std::vector<Sample>& out) const;

 private:
  mutable std::mutex mu_;
  std::optional<bool> vip_owned_;
  std::optional<bool> peer_reachable_;
  std::optional<bool> io_running_;
  std::optional<bool> sql_running_;
  std::optional<bool> fenced_;
  uint64_t demotions_ = 0;
  uint64_t fences_ = 0;
  uint64_t keepalived_restarts_ = 0;
  uint64_t vip_conflicts_ = 0;
};

// The process's HaMetrics, for the daemon to update.
HaMetrics& DaemonMetrics();

// The replication delay and gateway gauges from the status queue.
class mnCollector : public MetricCollector {
 public:
  mnCollector(std::shared_ptr<StatusQueue> queue, std::string label)
      : queue_(std::move(queue)), label_(std::move(label)) {}
  void Describe(std::vector<MetricDesc>& out) const override;
  void Update(std::vector<Sample>& out) override;

 private:
  std::shared_ptr<StatusQueue> queue_;
  std::string label_;
};

// HaMetrics as a collector.
class HaMetricsCollector : public MetricCollector {
 public:
  HaMetricsCollector(const HaMetrics& metrics, std::string label)
      : metrics_(metrics), label_(std::move(label)) {}
  void Describe(std::vector<MetricDesc>& out) const override { metrics_.Describe(out); }
  void Update(std::vector<Sample>& out) override { metrics_.Emit(label_, out); }

 private:
  const HaMetrics& metrics_;
  std::string label_;
};

std::unique_ptr<MetricCollector> newMNPrometheusCollector(std::shared_ptr<StatusQueue> queue,
                                                         std::string label);

// The collectors asked in order on each scrape.
class prometheusServer {
 public:
  void Add(std::unique_ptr<MetricCollector> collector);
  // One scrape's text.
  std::string Scrape();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<MetricCollector>> collectors_;
};

// ":" and the port from the platform's configuration, 18081 when unset.
std::string getExporterAddr();

// The HTTP side: "/metrics" is routed once; Serve may be called again after
// it failed.
class MetricsExporter {
 public:
  explicit MetricsExporter(prometheusServer& server);
  ~MetricsExporter();
  // Serves until Stop; "HOST:PORT" or ":PORT" (every address). Returns
  // only with an error, or Ok after Stop.
  Status StartCollector(const std::string& addr);
  void Stop();
  bool running() const;

 private:
  std::unique_ptr<httplib::Server> http_;
};

// The exporter task: serves, and after a failure logs "start-collector: %s"
// and tries again 5 seconds later, until `stopped` returns true.
void startExporter(MetricsExporter& exporter, const std::function<std::string()>& addr,
                   const std::function<bool()>& stopped);

// Reads the local HA status every 5 seconds (which offers it to the status
// listeners) and passes it to `observe`; until `stopped` returns true.
void startStatusCollector(const std::function<void(const HaStatus&)>& observe,
                          const std::function<bool()>& stopped);

// This node's address for the label; empty when it cannot be read.
std::string ReadNodeLabel();

}  // namespace nvx::metrics
