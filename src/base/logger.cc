/*
 * Writes timestamped entries to one process-wide descriptor, standard error at first. A redirect
 * swaps that descriptor and returns a function that swaps it back; both do so under the mutex that
 * LogPrint holds while writing, so a file is not closed in the middle of an entry.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/exit_request.h"
#include "base/system.h"

namespace nvx {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by LogMutex().
int log_fd = STDERR_FILENO;

std::string Timestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys().clock->Now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

// Loops because write may take only part of the data; the lock held by LogPrint keeps the parts of
// one entry together.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogPrint(std::string_view message) {
  std::string entry = Timestamp();
  entry.append(message);
  // The timestamp comes first, so back() has a character to read even for an empty message.
  if (entry.back() != '\n') entry += '\n';
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(log_fd, entry);
}

Result<std::function<void()>> InitializeAndConfigureLogger(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Goes to the destination still in force, and must run without the mutex held because LogPrint
    // takes it.
    LogPrint(fmt::format("Failed to open log file: open {}: {}", path, std::strerror(errno)));
    return Fail(ExitRequest(1));
  }
  int previous;
  {
    std::lock_guard<std::mutex> lock(LogMutex());
    previous = log_fd;
    log_fd = fd;
  }
  // Shared by all copies of the returned function, so that a second call through any copy cannot
  // close a descriptor number that has since been reused.
  auto done = std::make_shared<bool>(false);
  return std::function<void()>([fd, previous, done] {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (*done) return;
    *done = true;
    if (log_fd == fd) log_fd = previous;
    ::close(fd);
  });
}

}  // namespace nvx
