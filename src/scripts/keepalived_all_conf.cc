/*
 * Gathers the keepalived configuration, the notifier and checker scripts and the log rotation
 * settings of one node, and renders them together. NewAllConf fills the parts from one set of
 * arguments, SetSecondaryVip may then add a second address, and BuildConf turns the parts into the
 * public text members. Those texts are not refreshed by later changes, so BuildConf comes last.
 */
#include "scripts/keepalived_all_conf.h"

#include <utility>

#include "base/paths.h"

namespace nvx {

KeepalivedAllConf::KeepalivedAllConf(KeepalivedConf kc, KeepalivedNofity kn, ServiceCheckCtx sc,
                                     LogRotateConf lr)
    : kc_(std::move(kc)), kn_(std::move(kn)), sc_(std::move(sc)), lr_(std::move(lr)) {}

// Only kc_ is changed, so a call after BuildConf has no effect on Etcfile until BuildConf runs
// again.
Status KeepalivedAllConf::SetSecondaryVip(const std::string& vip, const std::string& own_ip,
                                          const std::string& iface, const std::string& gateway,
                                          const std::string& peer_ip, int vrid) {
  return kc_.SetSecondaryVip(vip, own_ip, iface, gateway, peer_ip, vrid);
}

// Stops at the first failure and keeps what was stored before it. If the checker fails, Etcfile
// and Notifier are already new while Checker and LRConf are not, so use the texts only after
// success.
Status KeepalivedAllConf::BuildConf() {
  Result<std::string> etc = kc_.BuildConf();
  if (!etc) return Fail(Error::Wrap("generated keepalived.conf", etc.error()));
  Etcfile = std::move(*etc);

  Result<std::string> notifier = kn_.BuildConf();
  if (!notifier) return Fail(Error::Wrap("generate keepalived notifier", notifier.error()));
  Notifier = std::move(*notifier);

  Result<std::string> checker = sc_.BuildConf();
  if (!checker) return Fail(Error::Wrap("generate keepalived checker", checker.error()));
  Checker = std::move(*checker);

  LRConf = lr_.BuildConf();
  return Ok();
}

std::string KeepalivedAllConf::GetKeepalivedConfPath() const { return paths::kKeepalivedConf; }

// Built from the same kc_ fields that the configuration is rendered from, so a file has to be
// installed under exactly this path.
std::string KeepalivedAllConf::GetNotifierScriptPath() const {
  return kc_.VrrpScriptPath + "/" + kc_.VrrpNotifierName;
}

std::string KeepalivedAllConf::GetCheckerScriptPath() const {
  return kc_.VrrpScriptPath + "/" + kc_.VrrpScriptName;
}

KeepalivedAllConf NewAllConf(const std::string& vip, const std::string& own_ip,
                             const std::string& iface, const std::string& gateway, int vrid,
                             const std::string& peer_ip, int priority,
                             const std::string& vrrp_password, bool secure_mode,
                             const BasicCredential& credential) {
  KeepalivedConf kc;
  kc.VrrpInstanceName = kVrrpInstanceName;
  kc.VrrpInstanceAuthenticationPass = vrrp_password;
  kc.VirtualRouterId = vrid;
  kc.VrrpScriptPath = paths::kToolBinDir;
  kc.VrrpScriptName = kServiceCheckScriptName;
  kc.VrrpNotifierName = kNotifierScriptName;
  kc.Interface = iface;
  kc.Gateway = gateway;
  kc.Priority = priority;
  kc.PeerIpAddress = peer_ip;
  kc.VipAddress = vip;
  kc.RealServerIp = own_ip;
  kc.MnSingleRun = paths::kSingleRunMarker;
  kc.ServiceCheckTimeoutCommand = "/usr/bin/timeout";
  // The supervisor limit has to stay above the other two together: 15 + 10 = 25, which leaves 2
  // before 27.
  kc.ServiceCheckExecutionTimeout = 15;
  kc.ServiceCheckTerminationGrace = 10;
  kc.ServiceCheckSupervisorTimeout = 27;
  kc.SecureMode = secure_mode;

  KeepalivedNofity kn{iface, gateway};
  return KeepalivedAllConf(std::move(kc), std::move(kn),
                           NewServiceCheckCtx(ServiceCheckLogPath(vip), credential),
                           LogRotateConf(vip));
}

}  // namespace nvx
