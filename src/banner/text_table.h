// A bordered text table for the terminal: a header row and body rows, each
// column left- or right-aligned, cells longer than the column limit wrapped
// onto further lines, and a row optionally drawn in one terminal style
// (an SGR parameter string such as "1;92" for bold bright green). Widths
// count characters, not bytes, and the style codes stay inside the cells so
// that the borders line up on any terminal.
//
//   +------+-----------+
//   | Name | Local (a) |
//   +------+-----------+
//   | File |    bin.01 |
//   +------+-----------+
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nvx::banner {

enum class Align { kLeft, kRight };

class TextTable {
 public:
  // One alignment per header cell; a missing one is left.
  TextTable(std::vector<std::string> header, std::vector<Align> aligns,
            size_t column_limit = 150);

  // Cells beyond the header's count are dropped, missing ones are empty.
  void AddRow(std::vector<std::string> cells, std::string style = "");

  std::string Render() const;

 private:
  struct Row {
    std::vector<std::string> cells;
    std::string style;
  };

  std::vector<std::string> Wrap(const std::string& cell) const;
  void RenderRow(const Row& row, const std::vector<size_t>& widths, std::string& out) const;

  std::vector<std::string> header_;
  std::vector<Align> aligns_;
  size_t column_limit_;
  std::vector<Row> rows_;
};

// Characters in UTF-8 text (continuation bytes not counted).
size_t DisplayWidth(const std::string& text);

}  // namespace nvx::banner
