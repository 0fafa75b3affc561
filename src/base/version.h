#pragma once

namespace nvx {
// The release, "4.6.0.0".
extern const char kVersion[];
// The source revision the build came from: 40 lower-case hex digits, or a
// plain statement that the build was made outside git.
extern const char kGitCommit[];
}  // namespace nvx
