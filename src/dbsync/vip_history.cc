/*
 * Finds a quick MASTER, BACKUP, MASTER run in a comma-separated state log. Each line passes
 * through parseKaLine, events before the cutoff are dropped next, and only then are neighbours
 * compared, so dropped lines never separate two events. Stamps are read in the process's time zone
 * while the cutoff comes from the clock seam, so a wrong TZ shifts the window.
 */
#include "dbsync/vip_history.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/system.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

constexpr size_t kMaxLogLine = 64 * 1024;
constexpr std::chrono::seconds kFlapSpan{60};

// "YYYY-MM-DD hh:mm:ss" exactly, in the local time zone.
std::optional<std::chrono::system_clock::time_point> ParseLocalTime(std::string_view text) {
  std::string s(text);
  struct tm tm = {};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Lets mktime work out daylight saving; the zero left by the initializer would mean standard
  // time and put summer stamps an hour off.
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = ::mktime(&tm);
  // -1 is also the valid time one second before the epoch, so errno decides.
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<kaEvent> parseKaLine(std::string_view line) {
  line = TrimBlanks(line);
  size_t first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> ts =
      ParseLocalTime(TrimBlanks(line.substr(0, first)));
  if (!ts) return std::nullopt;
  return kaEvent{*ts, std::string(TrimBlanks(line.substr(second + 1)))};
}

Result<bool> hasVipInstabilityInFile(const std::string& path, std::chrono::seconds window) {
  Result<std::string> text = sys().fs->ReadFile(path);
  if (!text) return Fail(text.error());
  const auto cutoff = sys().clock->Now() - window;

  std::vector<kaEvent> events;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a final newline, `line` is the whole remainder, which is held to the limit too.
    if (line.size() > kMaxLogLine) break;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::optional<kaEvent> event = parseKaLine(line);
    if (!event || event->ts < cutoff) continue;
    events.push_back(std::move(*event));
  }

  // Written as i + 2 because size() - 2 would wrap around with fewer than two events.
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    if (events[i].state == "MASTER" && events[i + 1].state == "BACKUP" &&
        events[i + 2].state == "MASTER" && events[i + 2].ts - events[i].ts < kFlapSpan) {
      return true;
    }
  }
  return false;
}

}  // namespace nvx
