/*
 * Turns a decision into one timestamped line and appends it to a file that is opened and closed
 * again for that line. DecisionLog binds a path and an ID and masks its secrets before writing.
 * The free functions write what they are given, so a message that may carry a password has to go
 * through the class.
 */
#include "dbsync/auto_dbsync_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/journal.h"
#include "base/shell.h"
#include "base/system.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

std::string LocalStamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys().clock->Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

void Warn(int err) {
  JournalWarning(fmt::format("auto-dbsync: cannot write log: {}", std::strerror(err)));
}

// A message on one line: a peer's error output may end in a line end or
// run over several.
std::string OneLine(std::string_view message) {
  std::string line(TrimBlanks(message));
  for (char& c : line) {
    // Each line end becomes one blank, so a CR LF pair inside a message shows as two.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

void logDecisionAt(const std::string& path, const std::string& id, const std::string& stage,
                   const std::string& message) {
  std::string line = fmt::format("{} [{}] {}: {}\n", LocalStamp(), id, stage, OneLine(message));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    Warn(errno);
    return;
  }
  // One write per line: with O_APPEND the lines of two runs never mix.
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once, because close may overwrite errno before the warning is written.
  int err = errno;
  ::close(fd);
  if (n < 0) Warn(err);
}

void logDecision(const std::string& id, const std::string& stage, const std::string& message) {
  logDecisionAt(kAutoDbsyncLog, id, stage, message);
}

void DecisionLog::AddSecret(const std::string& secret) {
  // An empty password is left out, so masking is not asked to search for an empty text.
  if (!secret.empty()) secrets_.push_back(secret);
}

std::string DecisionLog::Mask(const std::string& message) const {
  return secrets_.empty() ? message : MaskPassword(message, secrets_);
}

void DecisionLog::Log(const std::string& stage, const std::string& message) const {
  logDecisionAt(path_, id_, stage, Mask(message));
}

}  // namespace nvx
