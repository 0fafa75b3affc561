/*
 * Checks the style picked for a row, then the rendered table as plain text, both its layout with
 * colour codes and its limit on column width. The rows are written by hand, so no database is
 * involved.
 */
#include "pavra2/replication_table.h"

#include <gtest/gtest.h>

namespace nvx {
namespace {

TEST(ComparisonRowStyleTest, ColoursByRowName) {
  struct Case {
    ComparisonRow row;
    std::string style;
  };
  // The delay rows put the late side once on the peer and once on the local node, since either
  // must turn the row red. The last row has no cells at all and must give no style instead of
  // being read past its end.
  const Case cases[] = {
      {{"Seconds_Behind_Master", "0", "0"}, "1;92"},
      {{"Seconds_Behind_Master", "0", "3"}, "1;91"},
      {{"Seconds_Behind_Master", "2", "0"}, "1;91"},
      // A delay that is not a number (NULL with a stopped thread) counts as 0.
      {{"Seconds_Behind_Master", "", "NULL"}, "1;92"},
      {{"Seconds_Behind_Master", "-1", "0"}, "1;92"},
      {{"Local->Peer", "bin.000001:42", "bin.000001:42"}, "1;96"},
      {{"Peer->Local", "x", "y"}, "1;96"},
      {{"Last_IO_Error", "", ""}, ""},
      {{"Last_IO_Error", "", "error connecting to master"}, "1;91"},
      {{"Last_SQL_Error", "Error 'Table x doesn't exist'", ""}, "1;91"},
      {{"Skip_Counter", "1", "0"}, "1;91"},
      {{"Skip_Counter", "0", "5"}, "1;92"},
      {{"Slave_SQL_Running", "Yes", "No"}, ""},
      {{"Error", "mysql status is unavailable", ""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The failure text tests the row's size before reading a cell, because one case is empty.
    EXPECT_EQ(ComparisonRowStyle(c.row), c.style)
        << (c.row.empty() ? "(empty)" : c.row[0]) << " " << (c.row.size() > 2 ? c.row[1] + "|" + c.row[2] : "");
  }
}

TEST(DrawCompairTest, HeaderNamesBothNodesAndRowsKeepTheirOrder) {
  std::string table = drawCompair({{"Slave_SQL_Running", "Yes", "No"},
                                   {"Seconds_Behind_Master", "0", "7"}},
                                  "198.51.100.11", "198.51.100.12");
  // The first two columns are 21 characters wide and the third 20, each set by its longest cell.
  // The colour codes wrap the text inside its padding and do not count towards the width, so the
  // delay row is longer in this string but lines up on a terminal.
  EXPECT_EQ(table,
            "+-----------------------+-----------------------+----------------------+\n"
            "| Name                  | Local (198.51.100.11) | Peer (198.51.100.12) |\n"
            "+-----------------------+-----------------------+----------------------+\n"
            "| Slave_SQL_Running     |                   Yes |                   No |\n"
            "| \x1b[1;91mSeconds_Behind_Master\x1b[0m |                     \x1b[1;91m0\x1b[0m |"
            "                    \x1b[1;91m7\x1b[0m |\n"
            "+-----------------------+-----------------------+----------------------+\n");
}

TEST(DrawCompairTest, ColumnsStopAt150Characters) {
  // The value is far over the limit and the labels are short, so the last column's width comes
  // from the limit alone.
  std::string error(400, 'e');
  std::string table = drawCompair({{"Last_SQL_Error", "", error}}, "a", "b");
  size_t longest = 0;
  size_t start = 0;
  for (size_t end = table.find('\n'); end != std::string::npos; end = table.find('\n', start)) {
    std::string line = table.substr(start, end - start);
    // Border lines start with a plus and span the full table, so their length gives its width.
    if (line.rfind("+", 0) == 0) longest = std::max(longest, line.size());
    start = end + 1;
  }
  // Three columns: the name (14), the empty local value under its header
  // (9) and the error cut at 150, with their blanks and borders.
  EXPECT_EQ(longest, 1 + (14 + 3) + (9 + 3) + (150 + 3));
}

}  // namespace
}  // namespace nvx
