/*
 * Runs a task on the calling thread, times it and reports the outcome, while a spinner shares the
 * stream under mu_.
 */
#include "banner/task_runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "banner/spinner.h"
#include "base/system.h"

namespace nvx::banner {

TaskRunner::TaskRunner() : TaskRunner(std::cerr, ::isatty(STDERR_FILENO) == 1) {}

TaskRunner::TaskRunner(std::ostream& out, bool draw_spinner)
    : out_(out), draw_spinner_(draw_spinner) {}

Status TaskRunner::Run(const std::string& title, const std::function<Status()>& task) {
  Spinner spinner(out_, mu_, {"◴", "◷", "◶", "◵"}, std::chrono::milliseconds(150), " " + title);
  // If the spinner was not started, the Stop below returns without writing anything.
  if (draw_spinner_) spinner.Start();
  int number = ++idx_;
  auto start = sys().clock->Steady();
  Status result = task();
  double seconds = std::chrono::duration<double>(sys().clock->Steady() - start).count();
  {
    // The result line is written while the spinner still turns.
    std::lock_guard<std::mutex> lock(mu_);
    if (result) {
      // The leading line end leaves the last frame's line; the trailing one puts the cursor on a
      // fresh line, so the spinner's final erase spares the result.
      out_ << fmt::format("\n✓ Task {}: {} completed, spend: {:.2f} s.\n", number, title, seconds);
    } else {
      out_ << fmt::format("\nTask {}: {} failed, spend: {:.2f} s.\n", number, title, seconds);
    }
    out_.flush();
  }
  spinner.Stop();
  return result;
}

}  // namespace nvx::banner
