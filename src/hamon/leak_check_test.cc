#include "hamon/leak_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace nvx::hamon {
namespace {

// An allocation that nothing points to while hidden: the address is kept
// only in a scrambled form.
constexpr uintptr_t kScramble = 0x5a5a5a5a5a5a5a5aULL;

[[gnu::noinline]] uintptr_t LoseBlock() {
  void* block = std::malloc(48);
  return reinterpret_cast<uintptr_t>(block) ^ kScramble;
}

TEST(LeakCheckTest, ReportsAnUnreachableBlockAndNothingOnceItIsFreed) {
  if (!RunLeakCheck().has_value()) GTEST_SKIP() << "built without the address sanitizer";
  EXPECT_EQ(RunLeakCheck(), std::optional<bool>(true));
  uintptr_t hidden = LoseBlock();
  EXPECT_EQ(RunLeakCheck(), std::optional<bool>(false));
  std::free(reinterpret_cast<void*>(hidden ^ kScramble));
  EXPECT_EQ(RunLeakCheck(), std::optional<bool>(true));
}

}  // namespace
}  // namespace nvx::hamon
