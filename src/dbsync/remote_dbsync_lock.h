// The dbsync lock taken on the peer: a holder command runs there over SSH
// for as long as the lock is held. It takes the peer's lock file with
// `flock -n` (never waiting), writes the owner lines, says "LOCKED" and
// then reads its standard input until that ends. Closing the input gives
// the lock back; so does the end of the connection or of this process.
//
// The holder's command runs for the whole lock, and a connection runs one
// command at a time: the lock takes a connection of its own, used for
// nothing else, and closes it when the holder has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "peer/ssh_client.h"

namespace nvx {

// The holder command for the peer's login shell: "[sudo -n ]flock -n PATH
// bash -c SCRIPT", the script writing the owner lines "%d\n%s\n%d\n" (this
// process's ID, the owner tag, the time in Unix seconds) into PATH, then
// printing "LOCKED" and reading standard input to its end. Every value is
// quoted for the shell.
std::string remoteDbsyncLockCommandAt(const std::string& path, const std::string& owner,
                                      bool sudo);

// How long the holder may take to confirm the lock, and to end once its
// input is closed.
struct RemoteLockBounds {
  std::chrono::seconds handshake{10};
  std::chrono::seconds release{10};
};

// A command's standard output as it arrives, for a reader that waits for
// its first line.
class HolderOutput {
 public:
  void Append(std::string_view chunk);
  // The output has ended.
  void End();
  // The first line with its line end; "end of stream" when the output ended
  // before a line end; nothing when `deadline` came first.
  std::optional<Result<std::string>> FirstLine(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};

// Waits for the holder's confirmation: a first line that reads "LOCKED"
// once trimmed of white space. Fails with the read error ("end of
// stream"), "unexpected response %q" or "timed out after Ns".
Status waitForRemoteLockHandshake(HolderOutput& reader, std::chrono::seconds timeout);

class RemoteDbsyncLock {
 public:
  // What the holder's thread and the lock share.
  struct Holder;

  RemoteDbsyncLock(std::shared_ptr<Holder> holder, std::thread thread,
                   std::chrono::seconds release_bound);
  RemoteDbsyncLock(const RemoteDbsyncLock&) = delete;
  RemoteDbsyncLock& operator=(const RemoteDbsyncLock&) = delete;
  ~RemoteDbsyncLock();

  // Closes the holder's input, so that the peer's lock is given back, and
  // waits up to the release bound for the holder to end. A holder that
  // does not end is left to its thread, which owns the connection and
  // closes it when the command is over. Does nothing the second time.
  void Release();
  bool held() const { return holder_ != nullptr; }

 private:
  std::shared_ptr<Holder> holder_;
  std::thread thread_;
  std::chrono::seconds release_bound_;
};

// Takes the peer's lock at paths::kDbsyncLock, through sudo. The lock owns
// `client` from here on (also when it fails): a connection of its own.
// Fails with "remote lock handshake: CAUSE: STDERR" when the holder did not
// confirm (the lock held on the peer, sudo asking for a password, no
// answer within 10 s), or "start remote lock holder: CAUSE".
Result<std::unique_ptr<RemoteDbsyncLock>> createRemoteLock(SshClientPtr client,
                                                           const std::string& owner);

// The same at `path`, through sudo or not, within the given bounds.
Result<std::unique_ptr<RemoteDbsyncLock>> createRemoteLockAt(SshClientPtr client,
                                                             const std::string& path,
                                                             const std::string& owner, bool sudo,
                                                             const RemoteLockBounds& bounds = {});

// Runs `command` as the holder and waits for its confirmation: what the two
// above do with the holder command.
Result<std::unique_ptr<RemoteDbsyncLock>> startRemoteLockHolder(
    SshClientPtr client, const std::string& command, const RemoteLockBounds& bounds = {});

}  // namespace nvx
