// The logrotate stanza for the service check's log of the primary VIP,
// installed as "/etc/logrotate.d/nimvex-ha".
#pragma once

#include <string>
#include <utility>

namespace nvx {

class LogRotateConf {
 public:
  explicit LogRotateConf(std::string vip) : vip_(std::move(vip)) {}

  std::string BuildConf() const;

 private:
  std::string vip_;
};

}  // namespace nvx
