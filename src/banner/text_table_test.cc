/*
 * Pins the exact text that Render gives, by comparing whole drawings for alignment, wrapping and
 * row shape and by searching a styled drawing for its escape codes. Each test builds its own
 * tables, so nothing carries over between them. The styled table is measured against an unstyled
 * one with the same cells, so its expected layout comes from Render and not from a literal.
 */
#include "banner/text_table.h"

#include <gtest/gtest.h>

#include <regex>

namespace nvx::banner {
namespace {

// Removes ESC, "[", digits or semicolons, and "m", so "\x1b[1;91mL\x1b[0m" becomes "L". An escape
// of another form would stay and make the comparison fail.
std::string WithoutStyles(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(TextTableTest, DrawsHeaderAndRowsWithTheirAlignment) {
  TextTable table({"Name", "Local (a)", "Peer (b)"}, {Align::kLeft, Align::kRight, Align::kRight});
  table.AddRow({"File", "bin.000012", "bin.9"});
  // This label's 21 characters set the first column's width; with a space on each side the border
  // gets 23 dashes.
  table.AddRow({"Seconds_Behind_Master", "0", ""});
  EXPECT_EQ(table.Render(),
            "+-----------------------+------------+----------+\n"
            "| Name                  |  Local (a) | Peer (b) |\n"
            "+-----------------------+------------+----------+\n"
            "| File                  | bin.000012 |    bin.9 |\n"
            "| Seconds_Behind_Master |          0 |          |\n"
            "+-----------------------+------------+----------+\n");
}

TEST(TextTableTest, LongCellsWrapAtTheLimitCountingCharactersNotBytes) {
  TextTable table({"k", "v"}, {Align::kLeft, Align::kLeft}, 4);
  // With a limit of 4, six characters split into 4 and 2. Counting bytes would break after two of
  // them.
  table.AddRow({"a", "éééééé"});  // six characters, twelve bytes
  // A line feed in a cell starts a new line there, while a tab is drawn as one space.
  table.AddRow({"b", "x\ny\tz"});
  EXPECT_EQ(table.Render(),
            "+---+------+\n"
            "| k | v    |\n"
            "+---+------+\n"
            "| a | éééé |\n"
            "|   | éé   |\n"
            "| b | x    |\n"
            "|   | y z  |\n"
            "+---+------+\n");
}

TEST(TextTableTest, StyleColoursTheTextOfEveryCellAndKeepsTheBordersInLine) {
  TextTable plain({"Name", "L", "P"}, {Align::kLeft, Align::kRight, Align::kRight});
  TextTable styled({"Name", "L", "P"}, {Align::kLeft, Align::kRight, Align::kRight});
  plain.AddRow({"Last_SQL_Error", "", "Error 1146: Table 'x.y' doesn't exist"});
  styled.AddRow({"Last_SQL_Error", "", "Error 1146: Table 'x.y' doesn't exist"}, "1;91");
  std::string drawn = styled.Render();
  EXPECT_EQ(WithoutStyles(drawn), plain.Render());
  EXPECT_NE(drawn.find("\x1b[1;91mLast_SQL_Error\x1b[0m"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("\x1b[1;91mError 1146: Table 'x.y' doesn't exist\x1b[0m |"), std::string::npos)
      << drawn;
  // An empty cell gets no codes, the header none at all.
  EXPECT_EQ(drawn.find("\x1b[1;91m\x1b[0m"), std::string::npos) << drawn;
  // The text before the label ends with the code that opens its cell, so the first ESC must sit
  // exactly where that code begins. An escape in the header would be found at a smaller offset.
  EXPECT_EQ(drawn.substr(0, drawn.find("Last_SQL_Error")).find('\x1b'), drawn.find("\x1b[1;91mLast"));
}

TEST(TextTableTest, MissingCellsAreEmptyAndExtraCellsDropped) {
  // The alignment list is shorter than the header, so both columns fall back to left.
  TextTable table({"a", "b"}, {});
  table.AddRow({"1"});
  table.AddRow({"2", "3", "4"});
  EXPECT_EQ(table.Render(),
            "+---+---+\n"
            "| a | b |\n"
            "+---+---+\n"
            "| 1 |   |\n"
            "| 2 | 3 |\n"
            "+---+---+\n");
}

}  // namespace
}  // namespace nvx::banner
