#include "peer/console.h"

#include <unistd.h>

#include <cerrno>

namespace nvx {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A closed terminal is not the remote command's failure.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view data) { WriteAll(STDOUT_FILENO, data); }
void WriteStderr(std::string_view data) { WriteAll(STDERR_FILENO, data); }

}  // namespace nvx
