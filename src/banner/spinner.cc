/*
 * Redraws one terminal line from a background thread until stopped. Start draws the first frame
 * itself and launches Loop; Stop raises a flag under state_mu_, then wakes and joins the thread.
 * Drawing takes mu_, so the caller must not hold it during Start or Stop.
 */
#include "banner/spinner.h"

#include <ostream>

namespace nvx::banner {
namespace {

// Returns to the first column, then clears to the line's end.
constexpr char kEraseLine[] = "\r\033[K";
constexpr char kGreen[] = "\033[32m";
constexpr char kReset[] = "\033[0m";

}  // namespace

Spinner::Spinner(std::ostream& out, std::mutex& mu, std::vector<std::string> frames,
                 std::chrono::milliseconds interval, std::string suffix)
    : out_(out),
      mu_(mu),
      frames_(std::move(frames)),
      interval_(interval),
      suffix_(std::move(suffix)) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Draw(size_t frame) {
  out_ << kEraseLine << kGreen << frames_[frame % frames_.size()] << kReset << suffix_
       << std::flush;
}

void Spinner::Start() {
  if (thread_.joinable() || frames_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Draw(0);
  }
  thread_ = std::thread([this] { Loop(); });
}

void Spinner::Loop() {
  size_t frame = 0;
  std::unique_lock<std::mutex> lock(state_mu_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    std::lock_guard<std::mutex> out_lock(mu_);
    Draw(++frame);
  }
}

void Spinner::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining before the erase ensures that no later frame reappears on the cleared line.
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  out_ << kEraseLine << std::flush;
}

}  // namespace nvx::banner
