// The seams through which the programs touch the outside world: running a
// program, the file system, the clock and the secure random source. Code
// reaches them through sys(); a test swaps in its own with ScopedSystem.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nvx {

struct ExecRequest {
  // argv[0] is looked up in PATH when it has no slash.
  std::vector<std::string> argv;
  // Fed to the program's standard input by a separate task, then closed.
  // Empty: standard input is closed at once.
  std::string stdin_data;
  // Standard error goes into the same buffer as standard output, in the
  // order written (ExecResult::err stays empty).
  bool combine_output = false;
  // When set, standard output is written to this file (created or
  // truncated, mode 0600) instead of being captured.
  std::string stdout_file;
  // Added to (or replacing in) the inherited environment. Secrets travel
  // here, never in argv.
  std::map<std::string, std::string> env;
  // Zero: no limit. Past it the program is killed with SIGKILL.
  std::chrono::milliseconds timeout{0};
  // When set, called with each piece of standard output (standard error) as
  // it arrives, besides capturing it: for output shown live on a terminal.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
};

struct ExecResult {
  // The program started (fork and exec succeeded).
  bool started = false;
  // The exit status when it exited; -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended it, 0 when it exited.
  int term_signal = 0;
  std::string out;
  std::string err;
  // Absent exactly when the program ran and exited with status 0. Otherwise
  // one of: "exit status N" (kind "exit-status", code N), "signal: NAME"
  // (kind "signal", code the signal number), or why it could not start.
  MaybeError error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual ExecResult Run(const ExecRequest& request) = 0;
};

struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as stat(2) gives them
  off_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool is_regular() const;
  bool is_directory() const;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Errors carry kind "not-found" when the path does not exist.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates, then sets the mode.
  virtual Status WriteFile(const std::string& path, const std::string& data, mode_t mode) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status MakeDirs(const std::string& path, mode_t mode) = 0;
  // Creates a new empty file "dir/prefixNNNN" that did not exist before,
  // with the given mode, and returns its path.
  virtual Result<std::string> MakeTempFile(const std::string& dir, const std::string& prefix,
                                           mode_t mode) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Bytes from the kernel's cryptographically secure source.
  virtual std::string Bytes(size_t n) = 0;
};

struct System {
  CommandRunner* runner;
  FileSystem* fs;
  Clock* clock;
  RandomSource* random;
};

// The seams in force for this process.
System& sys();

// Replaces some seams for the lifetime of the object; null members keep the
// current ones. Tests create one at the top; not for concurrent swapping.
class ScopedSystem {
 public:
  explicit ScopedSystem(System replacement);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System saved_;
};

// The real implementations, for tests that want them explicitly.
CommandRunner& ProcessRunner();
FileSystem& RealFileSystem();
Clock& RealClock();
RandomSource& KernelRandom();

}  // namespace nvx
