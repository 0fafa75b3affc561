// The command seam on the real kernel: spawn, feed standard input from a
// separate thread, collect the output with poll, reap the child.
//
// Programs are started with posix_spawn, which shares the parent's memory
// until the exec instead of copying its page tables: the monitor daemon
// runs a few commands every few seconds for months, and with fork the copy
// and the copy-on-write faults after it were most of its CPU time.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"

extern char** environ;

namespace nvx {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void Close() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    read_end = write_end = -1;
  }
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Writes all of data to fd, then closes it. A reader that goes away early
// is not an error of ours: the rest is dropped.
void FeedInput(int fd, std::string data) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  size_t done = 0;
  bool broken = false;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = (errno == EPIPE);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (broken) {
    // Consume the SIGPIPE raised for this thread so it never reaches the
    // process once unblocked.
    struct timespec zero = {0, 0};
    sigtimedwait(&block, nullptr, &zero);
  }
}

std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

class SpawnRunner : public CommandRunner {
 public:
  ExecResult Run(const ExecRequest& req) override {
    ExecResult result;
    if (req.argv.empty()) {
      result.error = Error("exec: no command");
      return result;
    }
    Pipe in, out, err;
    int out_file = -1;
    if (!in.Open() || !out.Open() || (!req.combine_output && !err.Open())) {
      int e = errno;
      in.Close(), out.Close(), err.Close();
      result.error = Error(fmt::format("exec {}: pipe: {}", req.argv[0], std::strerror(e)));
      return result;
    }
    if (!req.stdout_file.empty()) {
      out_file = ::open(req.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out_file < 0) {
        int e = errno;
        in.Close(), out.Close(), err.Close();
        result.error = Error(fmt::format("open {}: {}", req.stdout_file, std::strerror(e)));
        return result;
      }
    }

    std::vector<std::string> env = BuildEnvironment(req.env);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = req.argv;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool own_group = req.timeout.count() > 0;

    pid_t pid = -1;
    int spawned = Spawn(argv, envp, own_group, in.read_end, out_file >= 0 ? out_file : out.write_end,
                        req.combine_output ? out.write_end : err.write_end, &pid);
    CloseFd(in.read_end);
    CloseFd(out.write_end);
    CloseFd(err.write_end);
    CloseFd(out_file);
    if (spawned != 0) {
      CloseFd(in.write_end);
      CloseFd(out.read_end);
      CloseFd(err.read_end);
      result.error = Error(fmt::format("exec: \"{}\": {}", req.argv[0], std::strerror(spawned)));
      return result;
    }
    result.started = true;

    // Most commands read nothing: they get an empty input at once and no
    // feeding thread.
    std::thread feeder;
    if (req.stdin_data.empty()) {
      CloseFd(in.write_end);
    } else {
      feeder = std::thread(FeedInput, in.write_end, req.stdin_data);
      in.write_end = -1;
    }
    bool timed_out = Collect(pid, own_group, req.timeout, out.read_end, err.read_end,
                             req.on_stdout, req.on_stderr, result);
    CloseFd(out.read_end);
    CloseFd(err.read_end);

    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (feeder.joinable()) feeder.join();

    if (WIFEXITED(st)) {
      result.exit_code = WEXITSTATUS(st);
      if (result.exit_code != 0) {
        result.error = Error(fmt::format("exit status {}", result.exit_code), "exit-status");
        result.error->WithCode(result.exit_code);
      }
    } else if (WIFSIGNALED(st)) {
      result.exit_code = -1;
      result.term_signal = WTERMSIG(st);
      result.error = Error(fmt::format("signal: {}", SignalName(result.term_signal)), "signal");
      result.error->WithCode(result.term_signal);
    }
    if (timed_out && result.error) {
      result.error = Error::Wrap(
          fmt::format("timed out after {}ms", static_cast<long long>(req.timeout.count())),
          *result.error);
    }
    return result;
  }

 private:
  // Starts argv with the given standard streams, in a process group of its
  // own when asked, with no blocked signals and SIGPIPE at its default.
  // Returns 0 or the errno of the failed start (an unknown program too).
  static int Spawn(const std::vector<char*>& argv, const std::vector<char*>& envp, bool own_group,
                   int stdin_fd, int stdout_fd, int stderr_fd, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return rc;
    }
    // dup2 onto the same number keeps the descriptor across the exec too.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    sigset_t none, pipe_default;
    sigemptyset(&none);
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_default);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    rc = posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  // Reads both outputs until they close. Returns whether the time limit
  // ended the program.
  static bool Collect(pid_t pid, bool own_group, std::chrono::milliseconds timeout, int& out_fd,
                      int& err_fd, const std::function<void(std::string_view)>& on_stdout,
                      const std::function<void(std::string_view)>& on_stderr,
                      ExecResult& result) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0) {
      struct pollfd fds[2];
      int n = 0;
      if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
      int wait_ms = -1;
      if (timeout.count() > 0 && !timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
      }
      int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        // Time is up: end the program and everything it started.
        timed_out = true;
        ::kill(own_group ? -pid : pid, SIGKILL);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        bool is_out = fds[i].fd == out_fd;
        if (got <= 0) {
          if (is_out) {
            CloseFd(out_fd);
          } else {
            CloseFd(err_fd);
          }
          continue;
        }
        std::string_view chunk(buf, static_cast<size_t>(got));
        (is_out ? result.out : result.err).append(chunk);
        const auto& live = is_out ? on_stdout : on_stderr;
        if (live) live(chunk);
      }
    }
    return timed_out;
  }
};

}  // namespace

CommandRunner& ProcessRunner() {
  static SpawnRunner runner;
  return runner;
}

}  // namespace nvx
