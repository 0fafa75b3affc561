// The SSH connection on libssh: connect with a time limit, check the host
// key against the user's known-hosts file, authenticate by key then by
// password, and run commands one session each.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/logger.h"
#include "base/system.h"
#include "peer/current_user.h"
#include "peer/paced_input.h"
#include "peer/ssh_address.h"
#include "peer/ssh_client.h"

namespace nvx {
namespace {

// libssh keeps its last error text in the session, so this must be called before another library
// call replaces it. Without a text the result is `what` alone, with no colon behind it.
Error SessionError(ssh_session session, std::string_view what) {
  const char* detail = ssh_get_error(session);
  if (detail == nullptr || *detail == '\0') return Error(std::string(what));
  return Error(fmt::format("{}: {}", what, detail));
}

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// A session that never connected, or has lost its connection, is only freed. GetSshClient relies
// on this when it returns early.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

// The channel belongs to its session, so it has to go first. Exec keeps it as a local and holds
// the mutex, which stops Close from freeing the session underneath it.
struct ChannelDeleter {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelDeleter>;

struct EventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<std::remove_pointer_t<ssh_event>, EventDeleter>;

void KeyUnavailable(std::string_view step, const Error& cause) {
  LogPrint(fmt::format("{} {}", step, cause));
  LogPrint("Key authentication not available. Skipped.");
}

// The current user's key: ~/.ssh/id_rsa, else the first of id_ecdsa and
// id_ed25519 that can be read; none (logged) when there is no usable key.
KeyPtr LoadUserKey(const Result<LocalUser>& user) {
  if (!user) {
    KeyUnavailable("current user:", user.error());
    return nullptr;
  }
  // Only the first failure is kept for the log: with no id_rsa and an unreadable id_ecdsa, the
  // message is about id_rsa.
  MaybeError first_error;
  for (const char* name : {"id_rsa", "id_ecdsa", "id_ed25519"}) {
    std::string path = user->home + "/.ssh/" + name;
    Result<std::string> text = sys().fs->ReadFile(path);
    if (!text) {
      if (!first_error) first_error = Error(fmt::format("read file: {}", text.error()));
      continue;
    }
    ssh_key key = nullptr;
    // Neither a passphrase nor a callback to ask for one is given, so a protected key fails to
    // import here and the next name is tried instead of a prompt appearing.
    if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
      if (!first_error) {
        first_error = Error(fmt::format(
            "parse ssh key: {}: not a private key, or one protected by a passphrase", path));
      }
      continue;
    }
    return KeyPtr(key);
  }
  // first_error is set by now: a pass of the loop either returns a key or records a failure when
  // none is recorded yet.
  LogPrint(first_error->message());
  LogPrint("Key authentication not available. Skipped.");
  return nullptr;
}

// Accepts a host on first contact and holds it to the recorded key from then on. It has to run
// after the connection is up and before Authenticate, so that no password is sent to a host whose
// key was refused.
Status CheckHostKey(ssh_session session, const std::string& addr,
                    const std::string& known_hosts) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
      return Failf(
          "host key of {} differs from the one recorded in {}: refusing to connect (if the peer "
          "was reinstalled, remove the old entry with ssh-keygen -R)",
          addr, known_hosts);
    case SSH_KNOWN_HOSTS_OTHER:
      return Failf(
          "host key of {} is of another type than the one recorded in {}: refusing to connect",
          addr, known_hosts);
    // Either the known-hosts file does not exist yet or it has no entry for this host. Both add
    // the key, and a key that cannot be recorded fails the connection.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        return Fail(SessionError(session, fmt::format("add host key to {}", known_hosts)));
      }
      return Ok();
    // Leaves the switch for the return below, which adds the library's own error text.
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  return Fail(SessionError(session, "check host key"));
}

// Tries the key, then the password, and stops at the first success. A plain refusal moves on to
// the next method, while SSH_AUTH_ERROR means that the exchange itself broke and ends the attempt
// at once. When both are refused the message lists "[publickey password]"; with neither to offer
// it lists "[none]".
Status Authenticate(ssh_session session, ssh_key key, const std::string& password) {
  std::string attempted;
  if (key != nullptr) {
    attempted = "publickey";
    // The null user name makes libssh use the one set through SSH_OPTIONS_USER.
    int rc = ssh_userauth_publickey(session, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return Fail(SessionError(session, "publickey authentication"));
  }
  if (!password.empty()) {
    attempted += attempted.empty() ? "password" : " password";
    int rc = ssh_userauth_password(session, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return Fail(SessionError(session, "password authentication"));
  }
  if (attempted.empty()) attempted = "none";
  return Failf("unable to authenticate, attempted methods [{}], no supported methods remain",
               attempted);
}

// Owns one authenticated session and opens a new channel on it for each command. The mutex covers
// session_, because a libssh session must not be used by two threads at once. A null session_
// means closed.
class LibSshClient : public SshClient {
 public:
  LibSshClient(SessionPtr session, std::string remote_address)
      : session_(std::move(session)), remote_address_(std::move(remote_address)) {}

  std::string RemoteAddress() const override { return remote_address_; }

  RemoteRun Exec(const std::string& command, std::istream& input,
                 const OutputSink& on_stdout) override {
    // Held until the command has ended, so a second Exec or a Close from another thread waits that
    // long.
    std::lock_guard<std::mutex> lock(mu_);
    RemoteRun run;
    if (!session_) {
      run.error = Error("ssh connection is closed");
      return run;
    }
    ssh_session s = session_.get();
    // Declared after the lock, so on every return the channel is closed and freed while the mutex
    // is still held.
    ChannelPtr channel(ssh_channel_new(s));
    if (!channel) {
      run.error = SessionError(s, "new session");
      return run;
    }
    if (ssh_channel_open_session(channel.get()) != SSH_OK) {
      run.error = SessionError(s, "open session");
      return run;
    }
    if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
      run.error = SessionError(s, "start command");
      return run;
    }
    // Output that arrived before the failure stays in `run` next to the error.
    if (MaybeError failed = Pump(channel.get(), input, on_stdout, run)) {
      run.error = std::move(failed);
      return run;
    }
    // Zero leaves run.error empty. A negative value means that the peer reported no status, as can
    // happen when a signal ends the command.
    int status = ssh_channel_get_exit_status(channel.get());
    if (status > 0) {
      // The "exit-status" tag and the code let a caller tell a command that failed from a
      // connection that failed.
      run.error = Error(fmt::format("exit status {}", status), "exit-status");
      run.error->WithCode(status);
    } else if (status < 0) {
      run.error = Error("remote command ended without an exit status");
    }
    return run;
  }

  Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The deleter disconnects. A second Close finds nothing to reset and also succeeds, and a
    // later Exec reports a closed connection.
    session_.reset();
    return Ok();
  }

 private:
  // Feeds the input and collects both outputs until the command has sent
  // everything. Input goes out only as far as the peer's window allows, so
  // a command that writes much while it reads cannot deadlock the two.
  MaybeError Pump(ssh_channel channel, std::istream& input, const OutputSink& on_stdout,
                  RemoteRun& run) {
    ssh_session s = session_.get();
    EventPtr event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), s) != SSH_OK) {
      return Error("ssh: cannot watch the connection");
    }
    // Takes the session out of the event on every way out of the loop. It is declared after
    // `event`, so it runs before the event is freed.
    struct Detach {
      ssh_event e;
      ssh_session s;
      ~Detach() { ssh_event_remove_session(e, s); }
    } detach{event.get(), s};

    std::vector<char> pending(32768);
    // The bytes from pending_begin up to pending_end are read but not yet sent. The buffer is
    // refilled only when the two are equal, so unsent input is never overwritten.
    size_t pending_begin = 0, pending_end = 0;
    // input_done means nothing more will be read; eof_sent means the peer has been told, or its
    // channel was already closed. The second follows the first only once `pending` is empty.
    bool input_done = false, eof_sent = false;
    // An input filled over time is read only when it has something (or
    // has ended), so that the output keeps moving while it waits.
    auto* paced = dynamic_cast<PacedInput*>(input.rdbuf());
    char buf[65536];
    for (;;) {
      bool moved = false;
      if (!eof_sent) {
        // A paced input that is not ready leaves `moved` false, so this pass goes on to the output
        // and then to the short wait. The read goes straight to the buffer and bypasses the
        // stream's state flags, which makes a count of zero the only sign of the end.
        if (pending_begin == pending_end && !input_done && paced != nullptr) {
          if (paced->Ready()) {
            pending_begin = 0;
            pending_end = static_cast<size_t>(input.rdbuf()->sgetn(
                pending.data(), static_cast<std::streamsize>(pending.size())));
            if (pending_end == 0) input_done = true;
          }
        } else if (pending_begin == pending_end && !input_done) {
          // Blocks until the buffer is full or the stream ends. A short read sets the stream's
          // fail flag without being an error, so the count decides: 40000 bytes arrive as 32768,
          // then 7232, then 0, which sets input_done.
          input.read(pending.data(), static_cast<std::streamsize>(pending.size()));
          pending_begin = 0;
          pending_end = static_cast<size_t>(input.gcount());
          if (pending_end == 0) {
            if (input.bad()) return Error("read input of remote command");
            input_done = true;
          }
        }
        if (pending_begin < pending_end) {
          // A write larger than the window would block until the peer enlarges it. With a window
          // of 1000 and 7232 bytes pending, 1000 are offered and the rest waits for a later pass;
          // with a window of 0 the pass goes straight to reading output.
          uint32_t window = ssh_channel_window_size(channel);
          if (window > 0) {
            uint32_t len = static_cast<uint32_t>(
                std::min<size_t>(window, pending_end - pending_begin));
            int n = ssh_channel_write(channel, pending.data() + pending_begin, len);
            if (n == SSH_ERROR) {
              // A command that exits without reading all its input: the
              // rest is dropped, as with a local pipe.
              if (!ssh_channel_is_closed(channel)) return SessionError(s, "send input");
              // With both positions at zero, the next pass takes the end-of-input branch and sets
              // eof_sent without sending anything on the closed channel.
              input_done = true;
              pending_begin = pending_end = 0;
            } else {
              pending_begin += static_cast<size_t>(n);
            }
            moved = true;
          }
        } else if (input_done) {
          if (!ssh_channel_is_closed(channel)) ssh_channel_send_eof(channel);
          eof_sent = true;
          moved = true;
        }
      }
      // Both streams are read in each pass. Output left unread on one of them would use up the
      // channel's window and stall the command.
      for (int is_stderr = 0; is_stderr <= 1; ++is_stderr) {
        int n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, is_stderr);
        if (n == SSH_ERROR) return SessionError(s, "read output");
        // Zero means nothing has arrived yet, and the other negative results, such as SSH_EOF, are
        // not failures either.
        if (n <= 0) continue;
        std::string_view chunk(buf, static_cast<size_t>(n));
        if (is_stderr) {
          run.err.append(chunk);
        } else {
          run.out.append(chunk);
          // The sink sees standard output alone, as it arrives; standard error is only collected.
          if (on_stdout) on_stdout(chunk);
        }
        moved = true;
      }
      // The checks for the end are reached only after a pass in which nothing moved, so output
      // that has already arrived is drained before the loop returns, even from a closed channel.
      if (moved) continue;
      if (ssh_channel_is_closed(channel)) return std::nullopt;
      // A command may close its output before it has read all its input
      // ("cat > file"): keep feeding it until our end of file is sent.
      if (ssh_channel_is_eof(channel) && eof_sent) return std::nullopt;
      // The reads above also process window updates, so room may have appeared since the write
      // step saw none. Without this test the loop could sleep with input ready to send.
      if (pending_begin < pending_end && ssh_channel_window_size(channel) > 0) continue;
      // Nothing to do until the peer sends something: output, a larger
      // window, end of file.
      // A paced input that waits is looked at again after a short while.
      int wait_ms = paced != nullptr && !input_done ? 100 : 1000;
      // The time is only an upper limit, since traffic from the peer ends the wait early. A paced
      // input is not part of the event and cannot wake it, hence its shorter limit. Running out of
      // time is no error: the loop just looks again.
      if (ssh_event_dopoll(event.get(), wait_ms) == SSH_ERROR) {
        return SessionError(s, "wait for remote command");
      }
    }
  }

  std::mutex mu_;
  SessionPtr session_;
  const std::string remote_address_;
};

// The connected socket's remote end as "host:port" (an IPv6 host in square
// brackets); empty when it cannot be read.
std::string PeerAddressOf(ssh_session s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Asking the socket gives the numeric address that was really reached, even when the login named
  // a host.
  if (getpeername(ssh_get_fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return "";
  }
  return FormatSshAddress(host, port);
}

}  // namespace

// Prepares the key and the options, connects, checks the host key and authenticates, in that
// order. The session stays in a local owner until the end, so an early return also cleans it up.
Result<SshClientPtr> GetSshClient(const std::string& login, const SshConnectOptions& options) {
  Result<loginInfo> info = parseLoginInfo(login);
  if (!info) return Fail(info.error());
  SshAddrInfo addr = ParseSshAddrInfo(info->addr);
  // Names the user and the address but leaves out info->pass, so the password does not enter the
  // message here.
  auto failed = [&](const Error& cause) {
    return Fail(Error::Wrapf(cause, "ssh {}@{} failed: {}", info->user, info->addr, cause));
  };

  Result<LocalUser> me = CurrentUser();
  // A failed user lookup does not end the login: LoadUserKey logs it and returns no key, and a
  // password can still be tried.
  KeyPtr key = LoadUserKey(me);
  if (info->pass.empty()) LogPrint("Password not provided. Skip password authentication.");

  SessionPtr session(ssh_new());
  if (!session) return failed(Error("cannot create an SSH session"));
  ssh_session s = session.get();
  unsigned int port = static_cast<unsigned int>(addr.port);
  // The library takes whole seconds and the remaining microseconds as two options: 1500 ms becomes
  // 1 and 500000.
  long seconds = static_cast<long>(options.timeout.count() / 1000);
  long usec = static_cast<long>(options.timeout.count() % 1000) * 1000;
  // Zero keeps libssh from reading the SSH configuration files, so aliases, ports or users set
  // there have no effect on this connection.
  int process_config = 0;
  int nodelay = 1;  // commands are short requests and replies
  std::string known_hosts;
  // The chain stops at the first option that is refused, so the session's error text still
  // describes that one.
  bool set = ssh_options_set(s, SSH_OPTIONS_HOST, addr.host.c_str()) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_USER, info->user.c_str()) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == SSH_OK &&
             ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) == SSH_OK;
  if (set && me) {
    // The library would otherwise look in the home directory of the user
    // database, not in $HOME.
    std::string ssh_dir = me->home + "/.ssh";
    known_hosts = ssh_dir + "/known_hosts";
    set = ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str()) == SSH_OK &&
          ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) == SSH_OK;
  }
  if (!set) return failed(SessionError(s, "set connection options"));

  if (ssh_connect(s) != SSH_OK) return failed(SessionError(s, "connect"));
  // The bare name is only for messages, when no home directory was found and the library picked
  // its own file.
  if (Status checked = CheckHostKey(s, info->addr, known_hosts.empty() ? "known_hosts" : known_hosts);
      !checked) {
    return failed(checked.error());
  }
  if (Status authed = Authenticate(s, key.get(), info->pass); !authed) {
    return failed(authed.error());
  }
  // Moving the owner does not move the session itself, so `s` is valid here whichever argument is
  // evaluated first.
  return SshClientPtr(std::make_shared<LibSshClient>(std::move(session), PeerAddressOf(s)));
}

}  // namespace nvx
