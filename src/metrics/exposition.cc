/*
 * Renders metric descriptions and samples as Prometheus text. RenderExposition walks the
 * descriptions, collects the samples whose name matches, and passes text and numbers through the
 * escaping and formatting helpers.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace nvx::metrics {
namespace {

std::string EscapeHelp(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

// Infinity and NaN are spelled out because the text format fixes their spelling, including the
// plus sign.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string RenderExposition(const std::vector<MetricDesc>& descs, const std::vector<Sample>& samples) {
  std::string out;
  for (const MetricDesc& desc : descs) {
    std::string lines;
    for (const Sample& s : samples) {
      // Samples are searched again for each description, so lines of one family stay together
      // however the collectors mixed them.
      if (s.name != desc.name) continue;
      lines += desc.name;
      if (!desc.label_names.empty()) {
        lines += '{';
        for (size_t i = 0; i < desc.label_names.size(); ++i) {
          if (i > 0) lines += ',';
          // A missing label value is written as an empty string; surplus values are ignored.
          std::string value = i < s.label_values.size() ? s.label_values[i] : "";
          lines += fmt::format("{}=\"{}\"", desc.label_names[i], EscapeLabel(value));
        }
        lines += '}';
      }
      lines += ' ' + FormatValue(s.value) + '\n';
    }
    if (lines.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", desc.name, EscapeHelp(desc.help), desc.name,
                       desc.type);
    out += lines;
  }
  return out;
}

}  // namespace nvx::metrics
