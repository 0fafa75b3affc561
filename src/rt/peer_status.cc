#include "rt/peer_status.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/shell.h"
#include "peer/console.h"
#include "peer/current_user.h"
#include "peer/ssh_address.h"
#include "peer/ssh_client.h"
#include "peer/ssh_session.h"
#include "rt/report_text.h"
#include "utils/command.h"
#include "utils/ssh_options.h"
#include "utils/ssh_probe.h"

namespace nvx {
namespace {

std::string formatPeerLogin(const std::string& user, const std::string& host, int port) {
  return user + "@" + FormatSshAddress(host, port);
}

// Through the system's ssh as a local user, with that user's key.
PeerScriptRun RunWithSystemSsh(const std::string& peer, const std::string& script,
                               const std::string& argument, const std::string& user) {
  SshAddrInfo addr = ParseSshAddrInfo(peer);
  // ssh would take such a host for one of its options.
  if (addr.host.empty() || addr.host[0] == '-') {
    return {"", "", Error(fmt::format("invalid peer address \"{}\"", peer))};
  }
  SshProbe probe = IsUserHostSSHAvailable(user, addr.host, addr.port);
  if (!probe.available) {
    return {"", "", probe.error.value_or(Error(fmt::format("access {}@{}:{}", user, addr.host,
                                                           addr.port)))};
  }
  // The remote words go through the peer's shell: quoted, each stays one.
  std::vector<std::string> args = {"-i", "TERM=dumb", "sudo", "-u", user, "/usr/bin/ssh"};
  std::vector<std::string> options = SshBatchOptions();
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-p", std::to_string(addr.port), "-q", "-tt", addr.host, "sudo",
                           ShellQuote(script)});
  if (!argument.empty()) args.push_back(ShellQuote(argument));
  // env -i: the ssh client runs with TERM=dumb and nothing else in its
  // environment; the forced terminal carries TERM to the peer, so the
  // script prints no colour codes.
  ShellCmd cmd = NewCmd("env", std::move(args));
  MaybeError error = cmd.Run();
  return {cmd.outb(), cmd.errb(), std::move(error)};
}

// Through the SSH library, as the user the login names.
PeerScriptRun RunWithLogin(const std::string& login, const std::string& script,
                           const std::string& argument, bool print) {
  std::string password;
  if (Result<loginInfo> info = parseLoginInfo(login)) password = info->pass;
  Result<SshClientPtr> client = GetSshClient(login);
  if (!client) {
    return {"", "",
            Error::Wrapf(client.error(), "connect {}: {}", MaskedLogin(login),
                         MaskPassword(client.error().message(), {password}))};
  }
  std::string command = "bash " + ShellQuote(script);
  if (!argument.empty()) command += " " + ShellQuote(argument);
  Result<std::string> out = GetSshOutputEx(**client, "", command);
  (void)(*client)->Close();
  if (!out) {
    return {"", "", Error::Wrapf(out.error(), "retrieve peer status: {}", out.error())};
  }
  if (print) WriteStdout("\n" + *out + "\n");
  return {*out, "", std::nullopt};
}

}  // namespace

std::string CurrentUserNameOrRoot() {
  Result<LocalUser> me = CurrentUser();
  if (!me || me->name.empty()) return "root";
  return me->name;
}

Error WithSshPortHint(const Error& cause, const std::string& peer_ip) {
  return Error::Wrapf(cause, "{}\n\nuse 'pavra2 status -peer {}@{}:N' to use SSH port N other than 22\n",
                      cause, CurrentUserNameOrRoot(), peer_ip);
}

PeerScriptRun ShowPeerStatusWithRole(const std::string& peer, const std::string& script,
                                     const std::string& argument, bool print) {
  return ShowPeerStatusWithRoleAndUser(peer, script, argument, CurrentUserNameOrRoot(), print);
}

PeerScriptRun ShowPeerStatusWithRoleAndUser(const std::string& peer, const std::string& script,
                                            const std::string& argument, const std::string& user,
                                            bool print) {
  if (peer.find('@') != std::string::npos) return RunWithLogin(peer, script, argument, print);
  return RunWithSystemSsh(peer, script, argument, user);
}

Result<HaStatus> GetPeerStatus(const NodeInfo& facts) {
  std::string peer = facts.PeerIp;
  if (facts.PeerPort > 0) peer = FormatSshAddress(facts.PeerIp, facts.PeerPort);
  PeerScriptRun run =
      ShowPeerStatusWithRoleAndUser(peer, paths::kHaStatusScript, "", facts.ExecUser, true);
  if (run.error) return Fail(*run.error);
  return ParseHaStatus(run.out);
}

Result<std::string> GetPeerDiskUsePercentage(int port) {
  Result<NodeInfo> facts = GetNodeInfo();
  if (!facts) return Fail(Error::Wrapf(facts.error(), "GetInstallRecord failed: {}", facts.error()));
  std::string login = formatPeerLogin(CurrentUserNameOrRoot(), facts->PeerIp, port);
  Result<SshClientPtr> client = GetSshClient(login);
  if (!client) {
    return Fail(Error::Wrapf(client.error(), "GetSshClient failed: {}", client.error()));
  }
  // The command is wrapped in double quotes on the peer: the backslash
  // keeps the field reference from the login shell, so awk gets $5.
  Result<std::string> out = GetSshOutputEx(**client, "", "df -h / | awk 'NR==2 {print \\$5}'");
  (void)(*client)->Close();
  if (!out) {
    return Fail(Error::Wrapf(out.error(), "check peer node disk space failed: {}", out.error()));
  }
  return std::string(TrimBlanks(*out));
}

}  // namespace nvx
