/*
 * Wires up the metrics for the process: the constructor joins the status queue, the collectors and
 * the exporter, and RunExporter then blocks its caller in the serve-and-retry loop.
 */
#include "metrics/service.h"

#include <thread>

namespace nvx::metrics {

MetricsService::MetricsService() : queue_(NewStatusQueue()), label_(ReadNodeLabel()) {
  AddStatusListener(queue_);
  server_.Add(newMNPrometheusCollector(queue_, label_));
  server_.Add(std::make_unique<HaMetricsCollector>(DaemonMetrics(), label_));
  exporter_ = std::make_unique<MetricsExporter>(server_);
  // Runs until the process ends; its lambdas use DaemonMetrics() and nothing of this object.
  std::thread([] {
    startStatusCollector([](const HaStatus& s) { DaemonMetrics().ObserveLocalStatus(s); },
                         [] { return false; });
  }).detach();
}

MetricsService& MetricsService::Start() {
  // Never destroyed: the collector and the exporter live with the process.
  static auto* service = new MetricsService();
  return *service;
}

void MetricsService::RunExporter(const std::function<bool()>& stopped) {
  startExporter(*exporter_, getExporterAddr, stopped);
}

}  // namespace nvx::metrics
