// Numbered tasks for long commands: each task shows a spinner with its
// title while it runs and ends with a result line,
//
//   "\n✓ Task 2: Install keepalived completed, spend: 3.14 s.\n"
//   "\nTask 2: Install keepalived failed, spend: 3.14 s.\n"
//
// Numbers run on across all tasks of one runner, so a program keeps one.
#pragma once

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "base/error.h"

namespace nvx::banner {

class TaskRunner {
 public:
  // On standard error; the spinner is drawn only when that is a terminal.
  TaskRunner();
  // On `out`, which must outlive the runner, with or without the spinner.
  TaskRunner(std::ostream& out, bool draw_spinner);

  // Runs the task as the next number and returns its error.
  Status Run(const std::string& title, const std::function<Status()>& task);

  // The number of the last task started; 0 before the first.
  int idx() const { return idx_; }

 private:
  std::ostream& out_;
  bool draw_spinner_;
  std::mutex mu_;
  int idx_ = 0;
};

}  // namespace nvx::banner
