// Repeating an operation until it succeeds.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace nvx {

struct RetryOutcome {
  // 0 when the first attempt succeeded; retries + 1 when all failed.
  int failed_attempts = 0;
  // The last attempt's error; absent on success.
  MaybeError last_error;
};

// Up to retries + 1 attempts, each after a pause (sys().clock->Sleep), the
// first one included.
RetryOutcome RetryFunc(const std::function<Status()>& operation, std::chrono::nanoseconds pause,
                       int retries);

}  // namespace nvx
