// The Debian package of this build, made on the host and installed into a
// lab node (see debian_package_lab.h).
#include "install/debian_package_lab.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/system.h"
#include "fixtures/lab.h"

namespace nvx {

// The lambda copies `bin_dir`, so the caller's string may go away while cpack still runs. With
// std::launch::async the work starts on its own thread, and the destructor of an unread future
// waits for it to end.
std::future<Result<std::string>> StartBuildingDebianPackage(const std::string& bin_dir) {
  return std::async(std::launch::async, [bin_dir]() -> Result<std::string> {
    char dir[] = "/tmp/nvx-deb-XXXXXX";
    // mkdtemp replaces the X's in place, so `dir` has to be a writable array; from here on it
    // holds the real directory name given to cpack.
    if (::mkdtemp(dir) == nullptr) return Failf("make a directory for the package: {}", dir);
    // "/b/bin" gives "/b/CPackConfig.cmake". `bin_dir` must not end in a slash: the parent of
    // "/b/bin/" is "/b/bin" itself.
    std::string config = (std::filesystem::path(bin_dir).parent_path() / "CPackConfig.cmake").string();
    ExecRequest request;
    request.argv = {"cpack", "-G", "DEB", "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip",
                    "--config", config, "-B", dir};
    request.combine_output = true;
    request.timeout = std::chrono::minutes(5);
    ExecResult run = ProcessRunner().Run(request);
    if (run.error) return Failf("cpack: {}: {}", *run.error, run.out);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".deb") return entry.path().string();
    }
    return Failf("cpack made no package in {}: {}", dir, run.out);
  });
}

Status InstallDebianPackage(const std::string& node, const std::string& deb) {
  std::ifstream in(deb, std::ios::binary);
  if (!in) return Failf("read {}", deb);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string in_node = "/root/" + std::filesystem::path(deb).filename().string();
  testing::LabRun put = testing::PutFile(node, in_node, bytes.str(), "0600");
  if (put.exit_code != 0) return Failf("copy the package into node {}: {}", node, put.output);
  // The copy is removed only after dpkg succeeds, so a failed install leaves the package in the
  // node's /root.
  testing::LabRun installed = testing::Exec(
      node, "dpkg -i --path-exclude='/usr/share/*' " + in_node + " && rm -f " + in_node);
  if (installed.exit_code != 0) return Failf("dpkg -i in node {}: {}", node, installed.output);
  return Ok();
}

}  // namespace nvx
