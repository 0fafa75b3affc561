// The platform's own systemd unit, edited so that the management node
// starts after keepalived.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "utils/ini_document.h"

namespace nvx {

inline constexpr char kNimvexServiceUnit[] = "/etc/systemd/system/nimvex.service";

struct NimvexService {
  IniDocument cfg;

  // Orders the unit after keepalived.service (in place of the first
  // rabbitmq-server.service, or added) and writes the whole unit to `out`.
  // Error: "[Unit] section not found in nimvex.service".
  Status SaveConfigTo(std::ostream& out);
};

// Loads the unit; the load error is returned unchanged.
Result<NimvexService> NewNimvexService(const std::string& path);

// The After value with keepalived.service in it.
std::string OrderAfterKeepalived(const std::string& after);

}  // namespace nvx
