#include "install/key_exchange.h"

#include <pwd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "base/shell.h"
#include "base/system.h"
#include "peer/ssh_session.h"
#include "utils/command.h"

namespace nvx {
namespace {

Result<PasswdUser> SystemLookup(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0) return Failf("user: lookup username {}: {}", name, std::strerror(rc));
  if (found == nullptr) return Failf("user: unknown user {}", name);
  return PasswdUser{found->pw_name, found->pw_dir, found->pw_uid, found->pw_gid};
}

PasswdLookup& Lookup() {
  static PasswdLookup lookup = SystemLookup;
  return lookup;
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// How known_hosts names a host: the address alone on port 22, else
// "[ADDRESS]:PORT".
std::string KnownHostsName(const std::string& host, int port) {
  if (port == 22 || port <= 0) return host;
  return fmt::format("[{}]:{}", host, port);
}

// One known-hosts line "NAME TYPE KEY" for each "TYPE KEY [COMMENT]" line
// of a host's public key files.
std::vector<std::string> KnownHostsLines(std::string_view host_keys, const std::string& name) {
  std::vector<std::string> lines;
  for (const std::string& raw : Lines(host_keys)) {
    std::istringstream fields(raw);
    std::string type, key;
    if (!(fields >> type >> key) || type.front() == '#') continue;
    lines.push_back(fmt::format("{} {} {}", name, type, key));
  }
  return lines;
}

// Every host key type the node's sshd was given, not only RSA: a modern
// host may offer nothing but ed25519.
const char kHostKeysCommand[] = "cat /etc/ssh/ssh_host_*_key.pub";

// On the peer as the login user: the login user's key pair (made when
// missing), its public half printed.
const char kPeerPubkeyScript[] =
    "umask 077; [ -d ~/.ssh ] || mkdir -m 700 ~/.ssh; "
    "test -f ~/.ssh/id_rsa || ssh-keygen -t rsa -N '' -f ~/.ssh/id_rsa > /dev/null 2>&1; "
    "test -f ~/.ssh/id_rsa.pub || ssh-keygen -y -f ~/.ssh/id_rsa > ~/.ssh/id_rsa.pub; "
    "cat ~/.ssh/id_rsa.pub";

// On the peer as the login user: the lines of standard input appended to
// ~/.ssh/FILE, each only when the file does not hold it yet. The directory
// and the file are made private when they are created.
std::string PeerAppendScript(const std::string& file) {
  return fmt::format(
      "umask 077\n"
      "[ -d ~/.ssh ] || mkdir -m 700 ~/.ssh || exit 1\n"
      "f=~/.ssh/{}\n"
      "touch \"$f\" || exit 1\n"
      "if [ -s \"$f\" ] && [ -n \"$(tail -c 1 \"$f\")\" ]; then echo >> \"$f\" || exit 1; fi\n"
      "while IFS= read -r line || [ -n \"$line\" ]; do\n"
      "  [ -n \"$line\" ] || continue\n"
      "  grep -qxF -- \"$line\" \"$f\" || printf '%s\\n' \"$line\" >> \"$f\" || exit 1\n"
      "done\n",
      file);
}

Status AppendOnPeer(SshClient& client, const std::string& file,
                    const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  Result<std::string> out = GetSshScriptOutput(client, input, PeerAppendScript(file), false);
  if (!out) return Fail(out.error());
  return Ok();
}

Status EnsurePrivateDir(const std::string& dir) {
  if (sys().fs->Exists(dir)) return Ok();
  return sys().fs->MakeDirs(dir, 0700);
}

// The file's text; empty when it does not exist yet.
Result<std::string> ReadIfExists(const std::string& path) {
  Result<std::string> text = sys().fs->ReadFile(path);
  if (!text && text.error().Is("not-found")) return std::string();
  return text;
}

// `existing` with the lines it does not hold yet appended, written to
// `path` through a new file beside it (mode 0600) moved into place.
Status WriteWithNewLines(const std::string& path, std::string existing,
                         const std::vector<std::string>& lines) {
  std::set<std::string> present;
  for (const std::string& l : Lines(existing)) present.insert(l);
  std::string added;
  for (const std::string& l : lines) {
    if (present.insert(l).second) added += l + "\n";
  }
  if (added.empty()) return Ok();
  if (!existing.empty() && existing.back() != '\n') existing += '\n';

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  Result<std::string> temp = sys().fs->MakeTempFile(dir, "." + base + ".", 0600);
  if (!temp) return Fail(temp.error());
  Status written = sys().fs->WriteFile(*temp, existing + added, 0600);
  if (written) written = sys().fs->Rename(*temp, path);
  if (!written) (void)sys().fs->Remove(*temp);
  return written;
}

Result<PasswdUser> LookUpExecUser(const std::string& name) {
  Result<PasswdUser> user = LookupPasswdUser(name);
  if (!user) {
    return Fail(Error::Wrapf(user.error(), "look up user {} failed: {}", name, user.error()));
  }
  return user;
}

// Files made here by root for another execution user are handed over to
// it; the user's login group ("USER:") is its group.
Status HandOver(const std::string& exec_user, const std::string& ssh_dir) {
  if (exec_user == "root") return Ok();
  Bash chown;
  chown.Sudo = true;
  chown.Script = fmt::format("chown -R -- {} {}", ShellQuote(exec_user + ":"), ShellQuote(ssh_dir));
  Bash::Outcome outcome = chown.RunWithReturn();
  if (outcome.error) {
    return Fail(Error::Wrapf(*outcome.error, "chown {}: {}: {}", ssh_dir, *outcome.error,
                             Trim(outcome.stderr_text)));
  }
  return Ok();
}

}  // namespace

Result<PasswdUser> LookupPasswdUser(const std::string& name) { return Lookup()(name); }

ScopedPasswdLookup::ScopedPasswdLookup(PasswdLookup lookup) : saved_(std::move(Lookup())) {
  Lookup() = std::move(lookup);
}

ScopedPasswdLookup::~ScopedPasswdLookup() { Lookup() = std::move(saved_); }

Status doSshCopyId(const InstallArgs& args, SshClient& client) {
  if (Status ok = getRemotePubkey(client, args); !ok) return ok;
  return sendLocalPubKey(client, args);
}

Status getRemotePubkey(SshClient& client, const InstallArgs& args) {
  Result<std::string> out = GetSshScriptOutput(client, "", kPeerPubkeyScript, false);
  if (!out) return Fail(Error::Wrapf(out.error(), "get remote pubkey: {}", out.error()));
  std::string key = Trim(*out);
  // One key, one line: anything else would put lines of its own into the
  // authorized keys.
  if (key.empty() || key.find('\n') != std::string::npos) return Failf("invalid remote pubkey");

  Result<PasswdUser> user = LookUpExecUser(args.execUser);
  if (!user) return Fail(user.error());
  const std::string ssh_dir = user->home + "/.ssh";
  const std::string authorized_keys = ssh_dir + "/authorized_keys";

  Status ready = EnsurePrivateDir(ssh_dir);
  Result<std::string> existing =
      ready ? ReadIfExists(authorized_keys) : Result<std::string>(Fail(ready.error()));
  if (!existing) {
    return Fail(Error::Wrapf(existing.error(), "open authorized keys: {}", existing.error()));
  }
  if (Status ok = WriteWithNewLines(authorized_keys, *existing, {key}); !ok) {
    return Fail(Error::Wrapf(ok.error(), "write authorized keys: {}", ok.error()));
  }

  // The peer's host keys as the peer itself has them, read over this
  // already verified session rather than from whatever answers a scan.
  Result<std::string> host_keys = GetSshScriptOutput(client, "", kHostKeysCommand, false);
  if (!host_keys) {
    return Fail(Error::Wrapf(host_keys.error(), "write known hosts: {}", host_keys.error()));
  }
  std::vector<std::string> lines =
      KnownHostsLines(*host_keys, KnownHostsName(args.slaveIp, args.slavePort));
  if (lines.empty()) return Failf("write known hosts: the peer has no host keys in /etc/ssh");
  const std::string known_hosts = ssh_dir + "/known_hosts";
  Result<std::string> known = ReadIfExists(known_hosts);
  Status written =
      known ? WriteWithNewLines(known_hosts, *known, lines) : Status(Fail(known.error()));
  if (!written) {
    return Fail(Error::Wrapf(written.error(), "write known hosts: {}", written.error()));
  }
  return HandOver(args.execUser, ssh_dir);
}

Status sendLocalPubKey(SshClient& client, const InstallArgs& args) {
  Result<PasswdUser> user = LookUpExecUser(args.execUser);
  if (!user) return Fail(user.error());
  std::cout << fmt::format("sendLocalPubKey Lookup {}", args.execUser);
  std::cout << fmt::format("sendLocalPubKey: ia.execUser {}, usr.Username {}", args.execUser,
                           user->name);
  std::cout.flush();

  const std::string ssh_dir = user->home + "/.ssh";
  const std::string private_key = ssh_dir + "/id_rsa";
  const std::string public_key = private_key + ".pub";
  if (!sys().fs->Exists(public_key)) {
    // A missing public half is derived from an existing private key, never
    // made by overwriting it. Failures show when the key is read below.
    (void)EnsurePrivateDir(ssh_dir);
    Bash keygen;
    keygen.Script = fmt::format(
        "umask 077; test -f {0} || ssh-keygen -q -t rsa -N '' -f {0} < /dev/null; "
        "test -f {1} || ssh-keygen -y -f {0} > {1}",
        ShellQuote(private_key), ShellQuote(public_key));
    (void)keygen.RunWithReturn();
  }
  Result<std::string> read = sys().fs->ReadFile(public_key);
  if (!read) return Fail(Error::Wrapf(read.error(), "read public key: {}", read.error()));
  std::string key = Trim(*read);
  if (key.empty() || key.find('\n') != std::string::npos) {
    return Failf("read public key: {} does not hold one key", public_key);
  }
  if (Status ok = AppendOnPeer(client, "authorized_keys", {key}); !ok) {
    return Fail(Error::Wrapf(ok.error(), "write remote authorized keys: {}", ok.error()));
  }

  // This node's host keys for the peer's known hosts, taken from this node
  // itself rather than from a scan over the network.
  Bash cat;
  cat.Script = kHostKeysCommand;
  Bash::Outcome host_keys = cat.RunWithReturn();
  std::vector<std::string> lines =
      KnownHostsLines(host_keys.stdout_text, KnownHostsName(args.masterIp, args.slavePort));
  if (lines.empty()) {
    return Failf("write remote known hosts: no host keys in /etc/ssh here: {}",
                 Trim(host_keys.stderr_text));
  }
  if (Status ok = AppendOnPeer(client, "known_hosts", lines); !ok) {
    return Fail(Error::Wrapf(ok.error(), "write remote known hosts: {}", ok.error()));
  }
  return HandOver(args.execUser, ssh_dir);
}

}  // namespace nvx
