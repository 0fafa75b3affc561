// The exporter as the daemon runs it: one per process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "metrics/exporter.h"

namespace nvx::metrics {

class MetricsService {
 public:
  // Call once when the process starts, before the options are read:
  // registers the status queue as a status listener, reads this node's
  // address for the label and starts the status collector (a detached task
  // that lives as long as the process). Later calls return the same one.
  static MetricsService& Start();

  // The exporter task: serves "/metrics" on getExporterAddr() until
  // `stopped` returns true, retrying every 5 seconds after a failure.
  void RunExporter(const std::function<bool()>& stopped);

 private:
  MetricsService();

  std::shared_ptr<StatusQueue> queue_;
  std::string label_;
  prometheusServer server_;
  std::unique_ptr<MetricsExporter> exporter_;
};

}  // namespace nvx::metrics
