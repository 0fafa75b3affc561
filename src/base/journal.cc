/*
 * Sends each entry to the one registered capture or, without one, to the systemd journal.
 * Registration, delivery to a capture and reading its entries all happen under capture_mu, so
 * threads may print while a test reads.
 */
#include "base/journal.h"

#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace nvx {
namespace {

std::mutex capture_mu;
ScopedJournalCapture* capture = nullptr;
std::atomic<bool> fallback_to_stderr{false};

}  // namespace

void JournalPrint(int priority, std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(capture_mu);
    if (capture != nullptr) {
      capture->Add(priority, message);
      return;
    }
  }
  // The C call needs a terminating null, which a string_view need not have.
  std::string text(message);
  // A missing journal socket is not worth failing for.
  if (sd_journal_print(priority, "%s", text.c_str()) < 0 && fallback_to_stderr.load()) {
    std::fprintf(stderr, "<%d>%s\n", priority, text.c_str());
  }
}

void SetJournalFallbackToStderr(bool on) { fallback_to_stderr.store(on); }

ScopedJournalCapture::ScopedJournalCapture() {
  std::lock_guard<std::mutex> lock(capture_mu);
  capture = this;
}

ScopedJournalCapture::~ScopedJournalCapture() {
  std::lock_guard<std::mutex> lock(capture_mu);
  capture = nullptr;
}

std::vector<ScopedJournalCapture::Entry> ScopedJournalCapture::entries() const {
  std::lock_guard<std::mutex> lock(capture_mu);
  return entries_;
}

// Takes no lock: JournalPrint already holds capture_mu, and locking it again here would deadlock.
void ScopedJournalCapture::Add(int priority, std::string_view message) {
  entries_.push_back({priority, std::string(message)});
}

}  // namespace nvx
