/*
 * Tests an ssh login by running date on the host, with ssh started as the local account of the
 * same name. The host-only form looks up the current user and passes it to the user form, which
 * adds the target to the basic probe's error.
 */
#include "utils/ssh_probe.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/shell.h"
#include "utils/command.h"
#include "utils/ssh_options.h"

namespace nvx {
namespace {

Result<std::string> CurrentUserName() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error number; an unknown id is instead rc 0 with a null result.
  if (rc != 0) return Failf("user: lookup userid {}: {}", uid, std::strerror(rc));
  if (found == nullptr) return Failf("user: unknown userid {}", uid);
  return std::string(found->pw_name);
}

}  // namespace

SshProbe IsSSHAvailable(const std::string& user, const std::string& host, int port) {
  Bash probe;
  probe.PipeFail = true;
  // accept-new records an unknown host's key without asking but refuses a changed one.
  probe.Script = fmt::format(
      "sudo -u {} ssh {} -o StrictHostKeyChecking=accept-new -p {} {} date", ShellQuote(user),
      SshBatchOptionsText(), port, ShellQuote(user + "@" + host));
  Bash::Outcome outcome = probe.RunWithReturn();
  // Braced initialisers are evaluated left to right, so the error is tested before it is moved.
  return SshProbe{!outcome.error.has_value(), std::move(outcome.error)};
}

SshProbe IsUserHostSSHAvailable(const std::string& user, const std::string& host, int port) {
  SshProbe probe = IsSSHAvailable(user, host, port);
  if (probe.error) {
    probe.available = false;
    probe.error = Error::Wrapf(*probe.error, "access {}@{}:{} {}", user, host, port, *probe.error);
  }
  return probe;
}

SshProbe IsHostSSHAvailable(const std::string& host, int port) {
  Result<std::string> user = CurrentUserName();
  if (!user) {
    return SshProbe{false, Error::Wrapf(user.error(), "get current user: {}", user.error())};
  }
  return IsUserHostSSHAvailable(*user, host, port);
}

}  // namespace nvx
