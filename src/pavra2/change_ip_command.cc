// change-ip: its options, then the re-addressing of the installed pair.
#include "install/change_ip.h"
#include "pavra2/change_ip_flags.h"
#include "pavra2/handlers.h"

namespace nvx::pavra2 {

Status doChangeIp(GlobalOpt& opt, const std::vector<std::string>& words) {
  Result<ChangeIpOptions> options = ParseChangeIpFlags(opt, words);
  if (!options) return Fail(options.error());
  ChangeIpRequest request;
  request.values = options->values;
  request.config = options->config;
  request.timeout = options->timeout;
  request.consent = options->consent;
  return nvx::doChangeIp(request, *opt.tasks, RealChangeIpOps(), *opt.out, *opt.err);
}

}  // namespace nvx::pavra2
