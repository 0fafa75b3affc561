/*
 * Turns a binary log file name and position into one sortable number, with -1 standing for
 * whatever name, position or size it cannot represent.
 */
#include "dbsync/binlog_position.h"

namespace nvx {
namespace {

constexpr int64_t kOrdinalStride = 2147483647;

}  // namespace

int64_t extractBinlogSeq(std::string_view file) {
  size_t dot = file.rfind('.');
  // A trailing dot leaves no digits to read; without the second test "mysql-bin." would count as
  // sequence 0.
  if (dot == std::string_view::npos || dot + 1 == file.size()) return -1;
  int64_t seq = 0;
  for (char c : file.substr(dot + 1)) {
    if (c < '0' || c > '9') return -1;
    if (__builtin_mul_overflow(seq, int64_t{10}, &seq) ||
        __builtin_add_overflow(seq, int64_t{c - '0'}, &seq)) {
      return -1;
    }
  }
  return seq;
}

int64_t binlogOrdinal(std::string_view file, int64_t position) {
  int64_t seq = extractBinlogSeq(file);
  if (seq < 0 || position < 0) return -1;
  int64_t ordinal = 0;
  if (__builtin_mul_overflow(seq, kOrdinalStride, &ordinal) ||
      __builtin_add_overflow(ordinal, position, &ordinal)) {
    return -1;
  }
  return ordinal;
}

}  // namespace nvx
