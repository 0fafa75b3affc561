/*
 * Turns text into a double-quoted form in which control characters and selected invisible ones
 * become readable escapes. Quote walks the text from the front: DecodeRune measures one character,
 * the switch picks the short escapes, and Printable decides whether the rest goes in raw or as a
 * numeric escape. A byte that does not decode is escaped alone, so the walk advances on bad input
 * too. QuoteList applies Quote to each element.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace nvx {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, char32_t* rune) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  size_t len;
  char32_t r;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads further bytes, so a sequence cut off at the end of the text
  // counts as invalid instead of being read past.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length, this rejects forms longer than needed: C0 80 gives r = 0 with len 2, below
  // 0x80, so the result is 0. Surrogates and values past 0x10FFFF are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Characters beyond ASCII that are shown escaped: the C1 controls, the
// invisible separators and format characters most likely to hide in text.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xA0: case 0xAD: case 0x2028: case 0x2029: case 0xFEFF:
    case 0x200B: case 0x200C: case 0x200D: case 0x200E: case 0x200F:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    size_t len = DecodeRune(text, &r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
      // Only one byte is dropped, so valid text right after a stray byte is still decoded.
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (Printable(r)) {
      out += raw;
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace nvx
