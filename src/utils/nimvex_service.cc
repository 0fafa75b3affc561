/*
 * Loads a systemd unit as an INI document, rewrites its After value and writes the whole text to a
 * stream. The loaded path is not written here; the caller picks the destination.
 */
#include "utils/nimvex_service.h"

namespace nvx {
namespace {

constexpr std::string_view kRabbitmq = "rabbitmq-server.service";
constexpr std::string_view kKeepalived = "keepalived.service";

IniOptions UnitIniOptions() {
  IniOptions options;
  options.line_continuation = true;
  return options;
}

}  // namespace

std::string OrderAfterKeepalived(const std::string& after) {
  std::string value = after;
  if (size_t at = value.find(kRabbitmq); at != std::string::npos) {
    value.replace(at, kRabbitmq.size(), kKeepalived);
  }
  // Tested after the replacement, so a value that has just received keepalived does not get it
  // twice.
  if (value.find(kKeepalived) == std::string::npos) {
    if (!value.empty()) value += ' ';
    value += kKeepalived;
  }
  return value;
}

Status NimvexService::SaveConfigTo(std::ostream& out) {
  if (!cfg.HasSection("Unit")) return Failf("[Unit] section not found in nimvex.service");
  std::string after = cfg.Get("Unit", "After").value_or("");
  cfg.Set("Unit", "After", OrderAfterKeepalived(after));
  out << cfg.Text();
  // Flushing first lets an error in buffered output show in the stream state tested next.
  out.flush();
  if (!out) return Failf("write failed");
  return Ok();
}

Result<NimvexService> NewNimvexService(const std::string& path) {
  Result<IniDocument> doc = IniDocument::Load(path, UnitIniOptions());
  if (!doc) return Fail(doc.error());
  return NimvexService{std::move(*doc)};
}

}  // namespace nvx
