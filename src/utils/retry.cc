/*
 * Calls an operation until it succeeds or its attempts run out, sleeping before each call.
 */
#include "utils/retry.h"

#include "base/system.h"

namespace nvx {

RetryOutcome RetryFunc(const std::function<Status()>& operation, std::chrono::nanoseconds pause,
                       int retries) {
  RetryOutcome outcome;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    sys().clock->Sleep(pause);
    Status st = operation();
    if (st) {
      // Clears the error an earlier failed attempt may have left.
      outcome.last_error.reset();
      return outcome;
    }
    ++outcome.failed_attempts;
    outcome.last_error = st.error();
  }
  return outcome;
}

}  // namespace nvx
