#include "pavra2/app.h"

#include <cstdio>

#include "base/version.h"

namespace nvx::pavra2 {

// Replaced by the command frame.
int Main(int, char**) {
  std::printf("version %s, commit %s\n", kVersion, kGitCommit);
  return 0;
}

}  // namespace nvx::pavra2
