#include "dbsync/binlog_position.h"

#include <gtest/gtest.h>

#include <string>

namespace nvx {
namespace {

TEST(BinlogPositionTest, SequenceNumberIsTheNumberAtTheVeryEnd) {
  struct Case {
    std::string file;
    int64_t seq;
  } cases[] = {
      {"mysql-bin.000042", 42},
      {"mysql-bin.000000", 0},
      {"host.with.dots-bin.000007", 7},
      {"mysql-bin.9223372036854775807", 9223372036854775807},
      {"mysql-bin.9223372036854775808", -1},  // past 64 bits
      {"mysql-bin.99999999999999999999", -1},
      {"mysql-bin", -1},
      {"mysql-bin.", -1},
      {"mysql-bin.0000a1", -1},
      {"mysql-bin.000001 ", -1},  // not at the very end
      {"mysql-bin.-1", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(extractBinlogSeq(c.file), c.seq) << c.file;
}

TEST(BinlogPositionTest, OrdinalOrdersAcrossFiles) {
  EXPECT_EQ(binlogOrdinal("mysql-bin.000001", 4), int64_t{2147483647} + 4);
  // A later file at its start is ahead of a far position in an earlier one.
  EXPECT_GT(binlogOrdinal("mysql-bin.000008", 4), binlogOrdinal("mysql-bin.000007", 1073741824));
  EXPECT_EQ(binlogOrdinal("mysql-bin", 4), -1);
  EXPECT_EQ(binlogOrdinal("mysql-bin.000001", -5), -1);
  // A sequence number that fits alone but not once scaled is no ordinal:
  // it must not wrap around into a small or negative one.
  EXPECT_EQ(binlogOrdinal("mysql-bin.9223372036854775807", 0), -1);
  EXPECT_EQ(binlogOrdinal("mysql-bin.4294967298", 9223372036854775807), -1);
}

}  // namespace
}  // namespace nvx
