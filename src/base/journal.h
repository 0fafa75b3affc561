// Entries for the systemd journal with syslog priorities: 1 for failures
// that stop the program or break a function, 4 for failed checks and
// warnings, 6 for progress. Without a journal the entries are dropped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nvx {

inline constexpr int kJournalAlert = 1;
inline constexpr int kJournalWarning = 4;
inline constexpr int kJournalInfo = 6;

void JournalPrint(int priority, std::string_view message);

// When on, an entry the journal does not take is written to standard error
// as "<N>message" (the priority prefix that journald reads from a service's
// output) instead of being dropped. Off by default.
void SetJournalFallbackToStderr(bool on);

inline void JournalAlert(std::string_view message) { JournalPrint(kJournalAlert, message); }
inline void JournalWarning(std::string_view message) { JournalPrint(kJournalWarning, message); }
inline void JournalInfo(std::string_view message) { JournalPrint(kJournalInfo, message); }

// While one exists, entries are kept here instead of going to the journal,
// so that a test can see them. Not nestable.
class ScopedJournalCapture {
 public:
  ScopedJournalCapture();
  ~ScopedJournalCapture();
  ScopedJournalCapture(const ScopedJournalCapture&) = delete;
  ScopedJournalCapture& operator=(const ScopedJournalCapture&) = delete;

  struct Entry {
    int priority;
    std::string message;
  };
  std::vector<Entry> entries() const;

 private:
  friend void JournalPrint(int priority, std::string_view message);
  void Add(int priority, std::string_view message);

  std::vector<Entry> entries_;
};

}  // namespace nvx
