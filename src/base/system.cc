/*
 * Holds the one process-wide set of seams that sys() hands out, starting with the real
 * implementations. ScopedSystem changes that shared set in place and puts its copy back at the
 * end.
 */
#include "base/system.h"

#include <sys/stat.h>

namespace nvx {

bool FileInfo::is_regular() const { return S_ISREG(mode); }
bool FileInfo::is_directory() const { return S_ISDIR(mode); }

namespace {

System& Current() {
  static System current{&ProcessRunner(), &RealFileSystem(), &RealClock(), &KernelRandom()};
  return current;
}

}  // namespace

System& sys() { return Current(); }

ScopedSystem::ScopedSystem(System replacement) : saved_(Current()) {
  System& s = Current();
  if (replacement.runner != nullptr) s.runner = replacement.runner;
  if (replacement.fs != nullptr) s.fs = replacement.fs;
  if (replacement.clock != nullptr) s.clock = replacement.clock;
  if (replacement.random != nullptr) s.random = replacement.random;
}

// Restores all four pointers, so nested objects must end in reverse order of creation.
ScopedSystem::~ScopedSystem() { Current() = saved_; }

}  // namespace nvx
