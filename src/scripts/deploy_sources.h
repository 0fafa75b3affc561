// Where the binaries that the tool installs come from: its own file and
// "nimvex-hamon" beside it.
#pragma once

#include <string>

namespace nvx {

// The running tool's own file (the target of /proc/self/exe).
std::string SelfExecutablePath();
// "nimvex-hamon" in the directory of SelfExecutablePath().
std::string MonitorDaemonSourcePath();

// Makes SelfExecutablePath() answer `path` while the object lives, for
// tests. Not nestable.
class ScopedSelfExecutable {
 public:
  explicit ScopedSelfExecutable(std::string path);
  ~ScopedSelfExecutable();
  ScopedSelfExecutable(const ScopedSelfExecutable&) = delete;
  ScopedSelfExecutable& operator=(const ScopedSelfExecutable&) = delete;
};

}  // namespace nvx
