#include "dbsync/remote_dbsync_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>
#include <utility>

#include "base/paths.h"
#include "base/quote.h"
#include "base/shell.h"
#include "base/system.h"
#include "peer/paced_input.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

constexpr char kEndOfStream[] = "end-of-stream";
constexpr char kTimedOut[] = "timed-out";

// The holder's standard input: the read end of a pipe whose write end the
// lock closes on release. Read as paced input, so that the holder's output
// is seen while the pipe stays open.
class PipeInput : public std::streambuf, public PacedInput {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}
  ~PipeInput() override { ::close(fd_); }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  bool Ready() override {
    if (gptr() < egptr()) return true;
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;  // data, the writer gone, or an error a read reports at once
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n = ReadSome(buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

  // One read: what the pipe has now, or nothing once it has ended.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      std::streamsize m = std::min(buffered, n);
      std::memcpy(s, gptr(), static_cast<size_t>(m));
      gbump(static_cast<int>(m));
      return m;
    }
    ssize_t got = ReadSome(s, static_cast<size_t>(n));
    return got > 0 ? got : 0;
  }

 private:
  ssize_t ReadSome(char* s, size_t n) {
    ssize_t r;
    do {
      r = ::read(fd_, s, n);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  int fd_;
  char buf_[4096];
};

}  // namespace

struct RemoteDbsyncLock::Holder {
  SshClientPtr client;
  HolderOutput out;
  // The lock's end of the holder's input; only the lock side touches it.
  int input = -1;

  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  std::string err;
  MaybeError run_error;
};

namespace {

using Holder = RemoteDbsyncLock::Holder;

// The holder's thread: runs the command on the lock's own connection until
// it ends, then closes the connection.
void RunHolder(std::shared_ptr<Holder> h, std::string command, int input_fd) {
  RemoteRun run;
  {
    PipeInput buffer(input_fd);
    std::istream input(&buffer);
    run = h->client->Exec(command, input, [&h](std::string_view chunk) { h->out.Append(chunk); });
  }
  h->client->Close();
  h->out.End();
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->err = std::move(run.err);
    h->run_error = std::move(run.error);
    h->done = true;
  }
  h->ended.notify_all();
}

// Closes the holder's input and waits up to `wait` for it to end. An ended
// holder's thread is joined; one still running is left to finish on its
// own, with everything it uses in its own hands. True when it ended.
bool EndHolder(Holder& h, std::thread& thread, std::chrono::seconds wait) {
  if (h.input >= 0) {
    ::close(h.input);
    h.input = -1;
  }
  bool ended;
  {
    std::unique_lock<std::mutex> lock(h.mu);
    ended = h.ended.wait_for(lock, wait, [&h] { return h.done; });
  }
  if (thread.joinable()) {
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return ended;
}

}  // namespace

std::string remoteDbsyncLockCommandAt(const std::string& path, const std::string& owner,
                                      bool sudo) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(sys().clock->Now().time_since_epoch());
  const std::string owner_text = fmt::format("{}\n{}\n{}\n", ::getpid(), owner, now.count());
  const std::string script =
      fmt::format("printf '%s' {} >{}; printf 'LOCKED\\n'; cat >/dev/null",
                  ShellQuote(owner_text), ShellQuote(path));
  return fmt::format("{}flock -n {} bash -c {}", sudo ? "sudo -n " : "", ShellQuote(path),
                     ShellQuote(script));
}

void HolderOutput::Append(std::string_view chunk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(chunk);
  }
  changed_.notify_all();
}

void HolderOutput::End() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::optional<Result<std::string>> HolderOutput::FirstLine(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ready = changed_.wait_until(
      lock, deadline, [this] { return ended_ || text_.find('\n') != std::string::npos; });
  if (!ready) return std::nullopt;
  size_t end = text_.find('\n');
  if (end == std::string::npos) {
    return Result<std::string>(Fail(Error("end of stream", kEndOfStream)));
  }
  return Result<std::string>(text_.substr(0, end + 1));
}

Status waitForRemoteLockHandshake(HolderOutput& reader, std::chrono::seconds timeout) {
  std::optional<Result<std::string>> line =
      reader.FirstLine(std::chrono::steady_clock::now() + timeout);
  if (!line) return Fail(Error(fmt::format("timed out after {}s", timeout.count()), kTimedOut));
  if (!*line) return Fail(line->error());
  std::string_view answer = TrimBlanks(**line);
  if (answer != "LOCKED") return Failf("unexpected response {}", Quote(answer));
  return Ok();
}

RemoteDbsyncLock::RemoteDbsyncLock(std::shared_ptr<Holder> holder, std::thread thread,
                                   std::chrono::seconds release_bound)
    : holder_(std::move(holder)), thread_(std::move(thread)), release_bound_(release_bound) {}

RemoteDbsyncLock::~RemoteDbsyncLock() { Release(); }

void RemoteDbsyncLock::Release() {
  if (!holder_) return;
  std::shared_ptr<Holder> holder = std::move(holder_);
  holder_.reset();
  EndHolder(*holder, thread_, release_bound_);
}

Result<std::unique_ptr<RemoteDbsyncLock>> startRemoteLockHolder(SshClientPtr client,
                                                                const std::string& command,
                                                                const RemoteLockBounds& bounds) {
  if (!client) return Failf("create remote lock session: no connection");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    client->Close();
    return Failf("open remote lock stdin: {}", std::strerror(e));
  }
  auto holder = std::make_shared<Holder>();
  holder->client = std::move(client);
  holder->input = fds[1];
  std::thread thread(RunHolder, holder, command, fds[0]);

  Status confirmed = waitForRemoteLockHandshake(holder->out, bounds.handshake);
  if (confirmed) {
    return std::make_unique<RemoteDbsyncLock>(std::move(holder), std::move(thread),
                                              bounds.release);
  }
  // A holder that has not answered in time is not waited for again; one
  // whose output ended is over, or nearly.
  bool over = !confirmed.error().Is(kTimedOut);
  EndHolder(*holder, thread, over ? bounds.release : std::chrono::seconds(0));
  std::lock_guard<std::mutex> lock(holder->mu);
  if (over && holder->run_error && !holder->run_error->Is("exit-status")) {
    return Fail(Error::Wrap("start remote lock holder", *holder->run_error));
  }
  return Fail(Error::Wrapf(confirmed.error(), "remote lock handshake: {}: {}",
                           confirmed.error().message(),
                           holder->done ? TrimBlanks(holder->err) : std::string_view()));
}

Result<std::unique_ptr<RemoteDbsyncLock>> createRemoteLockAt(SshClientPtr client,
                                                             const std::string& path,
                                                             const std::string& owner, bool sudo,
                                                             const RemoteLockBounds& bounds) {
  return startRemoteLockHolder(std::move(client), remoteDbsyncLockCommandAt(path, owner, sudo),
                               bounds);
}

Result<std::unique_ptr<RemoteDbsyncLock>> createRemoteLock(SshClientPtr client,
                                                           const std::string& owner) {
  return createRemoteLockAt(std::move(client), paths::kDbsyncLock, owner, /*sudo=*/true);
}

}  // namespace nvx
