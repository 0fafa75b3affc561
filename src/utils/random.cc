#include "utils/random.h"

#include <cstdint>
#include <cstring>

#include "base/system.h"

namespace nvx {

static_assert(kRandomAlphabet.size() == 64, "one random byte picks one character");

std::string RandomString(int n) {
  if (n <= 0) return "";
  std::string bytes = sys().random->Bytes(static_cast<size_t>(n));
  std::string text;
  text.reserve(bytes.size());
  // 256 is a multiple of 64: the low six bits are uniform.
  for (char b : bytes) text += kRandomAlphabet[static_cast<unsigned char>(b) & 63];
  return text;
}

int RandomPositiveIntn(int n) {
  if (n < 2) return 0;
  const uint64_t range = static_cast<uint64_t>(n) - 1;
  // Drop draws from the incomplete last block so every value is as likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  for (;;) {
    std::string bytes = sys().random->Bytes(sizeof(uint64_t));
    uint64_t draw = 0;
    std::memcpy(&draw, bytes.data(), sizeof draw);
    if (draw < limit) return static_cast<int>(1 + draw % range);
  }
}

}  // namespace nvx
