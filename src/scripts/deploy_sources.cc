/*
 * Resolves the running executable through /proc/self/exe once per process and derives the daemon's
 * path from its directory. An override kept in a function static wins over the cached path until
 * its scoped object resets it.
 */
#include "scripts/deploy_sources.h"

#include <unistd.h>

#include <optional>

namespace nvx {
namespace {

std::optional<std::string>& Override() {
  static std::optional<std::string> path;
  return path;
}

std::string ReadSelfLink() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string SelfExecutablePath() {
  if (Override()) return *Override();
  static const std::string path = ReadSelfLink();
  return path;
}

std::string MonitorDaemonSourcePath() {
  std::string path = SelfExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path = "./";
  } else {
    // Keeps the slash: /opt/pavra2/pavra2 gives /opt/pavra2/nimvex-hamon. A path without one, such
    // as the empty result of a failed readlink, gives ./nimvex-hamon.
    path.resize(slash + 1);
  }
  path.append("nimvex-hamon");
  return path;
}

ScopedSelfExecutable::ScopedSelfExecutable(std::string path) { Override() = std::move(path); }
ScopedSelfExecutable::~ScopedSelfExecutable() { Override().reset(); }

}  // namespace nvx
