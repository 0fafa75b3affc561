#include "hamon/app.h"

#include <cstdio>
#include <cstring>

#include "base/version.h"

namespace nvx::hamon {

// The monitoring itself is not built yet: this binary only tells its
// version, and says plainly that it does nothing else.
int Main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-version") == 0 ||
                   std::strcmp(argv[1], "--version") == 0)) {
    std::printf("version %s, commit %s\n", kVersion, kGitCommit);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s -version\n\nThe monitor daemon is not implemented in this build; "
               "it only prints its version.\n",
               argc > 0 ? argv[0] : "nimvex-hamon");
  return 2;
}

}  // namespace nvx::hamon
