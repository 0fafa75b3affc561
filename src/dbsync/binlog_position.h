// Where a binary log coordinate stands: the sequence number of its file
// and, for comparing coordinates across files, one ordinal for file and
// position together.
#pragma once

#include <cstdint>
#include <string_view>

namespace nvx {

// The decimal digits after the last dot at the very end of a binary log
// file name ("mysql-bin.000042" gives 42); -1 when the name does not end
// that way or the number does not fit in 64 bits.
int64_t extractBinlogSeq(std::string_view file);

// sequence number x 2147483647 + position; -1 when the sequence number is
// -1, the position is negative or the ordinal does not fit in 64 bits.
int64_t binlogOrdinal(std::string_view file, int64_t position);

}  // namespace nvx
