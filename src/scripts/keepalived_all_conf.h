// The four texts that keepalived needs on one node, always built together:
// keepalived.conf, the notifier, the service check and the logrotate
// stanza. Writing them and restarting keepalived is the caller's job.
#pragma once

#include <string>

#include "base/error.h"
#include "rt/basic_credential.h"
#include "scripts/keepalived_conf.h"
#include "scripts/keepalived_logrotate.h"
#include "scripts/keepalived_notify.h"
#include "scripts/service_check.h"

namespace nvx {

class KeepalivedAllConf {
 public:
  KeepalivedAllConf(KeepalivedConf kc, KeepalivedNofity kn, ServiceCheckCtx sc, LogRotateConf lr);

  // Filled by BuildConf.
  std::string Etcfile;   // keepalived.conf
  std::string Notifier;  // the notifier script
  std::string Checker;   // the service-check script
  std::string LRConf;    // the logrotate stanza

  // The keepalived.conf model, for callers that adjust it before building.
  KeepalivedConf& kc() { return kc_; }
  const KeepalivedConf& kc() const { return kc_; }

  // Adds the second address family (see KeepalivedConf::SetSecondaryVip).
  Status SetSecondaryVip(const std::string& vip, const std::string& own_ip,
                         const std::string& iface, const std::string& gateway,
                         const std::string& peer_ip, int vrid);

  // Renders the four texts in order, stopping at the first error.
  Status BuildConf();

  std::string GetKeepalivedConfPath() const;
  std::string GetNotifierScriptPath() const;
  std::string GetCheckerScriptPath() const;

 private:
  KeepalivedConf kc_;
  KeepalivedNofity kn_;
  ServiceCheckCtx sc_;
  LogRotateConf lr_;
};

// The bundle for one node: `vip` is the primary family's VIP without prefix
// length, `own_ip` this node's address, `peer_ip` the other node's.
KeepalivedAllConf NewAllConf(const std::string& vip, const std::string& own_ip,
                             const std::string& iface, const std::string& gateway, int vrid,
                             const std::string& peer_ip, int priority,
                             const std::string& vrrp_password, bool secure_mode,
                             const BasicCredential& credential);

}  // namespace nvx
