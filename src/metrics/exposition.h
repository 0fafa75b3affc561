// Metric families and their rendering in the Prometheus text exposition
// format (version 0.0.4).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nvx::metrics {

struct MetricDesc {
  std::string name;
  std::string help;
  std::string type;  // "gauge" or "counter"
  std::vector<std::string> label_names;
};

struct Sample {
  std::string name;
  std::vector<std::string> label_values;  // in the order of the description
  double value = 0;
};

// A source of metrics: it announces what it may emit, then emits current
// values on each scrape.
class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  virtual void Describe(std::vector<MetricDesc>& out) const = 0;
  virtual void Update(std::vector<Sample>& out) = 0;
};

// The text of a scrape: each described metric that has samples, with its
// HELP and TYPE lines, in the order described. Metrics without samples are
// left out altogether.
std::string RenderExposition(const std::vector<MetricDesc>& descs, const std::vector<Sample>& samples);

}  // namespace nvx::metrics
