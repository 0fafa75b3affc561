// The Debian package of this build in the lab: made on the host beside the
// first scenarios of the install-ha lab test, then installed into a node
// with dpkg as an operator would.
#pragma once

#include <future>
#include <string>

#include "base/error.h"

namespace nvx {

// Starts cpack on the build whose programs are in `bin_dir` (the package of
// "ninja deb", gzip instead of xz for speed); the future holds the path of
// the .deb in a fresh temporary directory of the host.
std::future<Result<std::string>> StartBuildingDebianPackage(const std::string& bin_dir);

// Installs the package at `deb` (a path on the host) into `node` with dpkg.
// The node's /usr/sbin, /etc and /var are its own; /usr/share is the
// host's, so the package's files there (pages, completion, rules) are left
// out with dpkg's --path-exclude.
Status InstallDebianPackage(const std::string& node, const std::string& deb);

}  // namespace nvx
