/*
 * Compiles to a LeakSanitizer query under GCC's address-sanitizer macro, otherwise to an empty
 * answer.
 */
#include "hamon/leak_check.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace nvx::hamon {

std::optional<bool> RunLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  // Zero means no leaks; the recoverable form returns even after finding some, so it can be
  // repeated.
  return __lsan_do_recoverable_leak_check() == 0;
#else
  return std::nullopt;
#endif
}

}  // namespace nvx::hamon
