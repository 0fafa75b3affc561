/*
 * Lays out rows of text as a bordered grid. Render wraps each cell to find the widest piece of its
 * column, and RenderRow wraps the cells again the same way to print them, so no piece is wider
 * than its column. Widths count UTF-8 characters, not bytes.
 */
#include "banner/text_table.h"

#include <algorithm>

namespace nvx::banner {
namespace {

// Bytes of the form 10xxxxxx continue a UTF-8 character: in "é" (C3 A9) only C3 is counted, giving
// a width of 1.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string Border(const std::vector<size_t>& widths) {
  std::string line = "+";
  // The two extra dashes cover the blanks beside the cell: widths 3 and 1 give "+-----+---+".
  for (size_t w : widths) line += std::string(w + 2, '-') + "+";
  return line + "\n";
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
  size_t n = 0;
  for (char c : text) {
    if (!IsContinuation(c)) ++n;
  }
  return n;
}

TextTable::TextTable(std::vector<std::string> header, std::vector<Align> aligns,
                     size_t column_limit)
    : header_(std::move(header)),
      aligns_(std::move(aligns)),
      column_limit_(std::max<size_t>(column_limit, 1)) {
  // Columns without a given alignment are set left, and surplus alignments are dropped.
  aligns_.resize(header_.size(), Align::kLeft);
}

void TextTable::AddRow(std::vector<std::string> cells, std::string style) {
  // Missing cells become empty and surplus ones are dropped, so a column index is valid for each
  // row.
  cells.resize(header_.size());
  rows_.push_back(Row{std::move(cells), std::move(style)});
}

// Pieces of at most the column limit, cut between characters; a line end
// in the cell starts a new piece. Control characters other than the line
// end would break the borders and are shown as blanks.
std::vector<std::string> TextTable::Wrap(const std::string& cell) const {
  std::vector<std::string> lines(1);
  size_t width = 0;
  for (size_t i = 0; i < cell.size(); ++i) {
    char c = cell[i];
    if (c == '\n') {
      lines.emplace_back();
      width = 0;
      continue;
    }
    if (!IsContinuation(c)) {
      // The cut waits for the next character, so a cell that just fills the limit leaves no empty
      // piece behind: with limit 3, "abcdef" becomes "abc" and "def".
      if (width == column_limit_) {
        lines.emplace_back();
        width = 0;
      }
      ++width;
    }
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    lines.back() += control ? ' ' : c;
  }
  return lines;
}

void TextTable::RenderRow(const Row& row, const std::vector<size_t>& widths,
                          std::string& out) const {
  std::vector<std::vector<std::string>> wrapped;
  size_t height = 1;
  for (const std::string& cell : row.cells) {
    wrapped.push_back(Wrap(cell));
    height = std::max(height, wrapped.back().size());
  }
  for (size_t line = 0; line < height; ++line) {
    out += "|";
    for (size_t col = 0; col < wrapped.size(); ++col) {
      std::string text = line < wrapped[col].size() ? wrapped[col][line] : "";
      // The padding is measured before the style is added, because the escape codes take up no
      // room on screen.
      std::string pad(widths[col] - DisplayWidth(text), ' ');
      if (!row.style.empty() && !text.empty()) text = "\x1b[" + row.style + "m" + text + "\x1b[0m";
      out += " ";
      out += aligns_[col] == Align::kRight ? pad + text : text + pad;
      out += " |";
    }
    out += "\n";
  }
}

std::string TextTable::Render() const {
  std::vector<size_t> widths(header_.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t col = 0; col < cells.size(); ++col) {
      for (const std::string& line : Wrap(cells[col])) {
        widths[col] = std::max(widths[col], DisplayWidth(line));
      }
    }
  };
  measure(header_);
  for (const Row& row : rows_) measure(row.cells);

  std::string out = Border(widths);
  RenderRow(Row{header_, ""}, widths, out);
  out += Border(widths);
  for (const Row& row : rows_) RenderRow(row, widths, out);
  // With no rows, the border under the header already closes the table.
  if (!rows_.empty()) out += Border(widths);
  return out;
}

}  // namespace nvx::banner
