/*
 * Renders the logrotate stanza as fixed directives behind the log path that ServiceCheckLogPath
 * derives from the VIP.
 */
#include "scripts/keepalived_logrotate.h"

#include "scripts/keepalived_conf.h"

namespace nvx {

std::string LogRotateConf::BuildConf() const {
  return ServiceCheckLogPath(vip_) +
         " {\n"
         "\tmissingok\n"
         "\tnotifempty\n"
         "\tcompress\n"
         "\tsize 10M\n"
         "\tdaily\n"
         "\tcreate 0600 root root\n"
         "}\n";
}

}  // namespace nvx
