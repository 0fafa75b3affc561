/*
 * Draws local and peer replication values side by side and colours a whole row by its name and
 * values. drawCompair keeps the rows in the order given and asks ComparisonRowStyle about each
 * one. Both read cells through Cell, so a row with missing values shows blanks.
 */
#include "pavra2/replication_table.h"

#include <fmt/format.h>

#include <charconv>

#include "banner/text_table.h"

namespace nvx {
namespace {

constexpr char kBrightGreen[] = "1;92";
constexpr char kBrightRed[] = "1;91";
constexpr char kBrightCyan[] = "1;96";
constexpr size_t kColumnLimit = 150;

// The value as a whole number; anything else counts as 0.
long long AsInteger(const std::string& text) {
  long long n = 0;
  // from_chars stops at the first character that does not fit, so the end is checked too: "12abc"
  // gives 0, not 12. A value too large for long long also gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

const std::string& Cell(const ComparisonRow& row, size_t i) {
  // Static because a reference is returned, which must outlive the call.
  static const std::string kEmpty;
  return i < row.size() ? row[i] : kEmpty;
}

}  // namespace

std::string ComparisonRowStyle(const ComparisonRow& row) {
  const std::string& name = Cell(row, 0);
  const std::string& local = Cell(row, 1);
  const std::string& peer = Cell(row, 2);
  if (name == "Seconds_Behind_Master") {
    return AsInteger(local) < 1 && AsInteger(peer) < 1 ? kBrightGreen : kBrightRed;
  }
  if (name == "Local->Peer" || name == "Peer->Local") return kBrightCyan;
  if (name == "Last_IO_Error" || name == "Last_SQL_Error") {
    return local.empty() && peer.empty() ? "" : kBrightRed;
  }
  // The peer's counter has no say: 0 here and 5 there is green.
  if (name == "Skip_Counter") return AsInteger(local) > 0 ? kBrightRed : kBrightGreen;
  return "";
}

std::string drawCompair(const std::vector<ComparisonRow>& rows, const std::string& local_label,
                        const std::string& peer_label) {
  banner::TextTable table(
      {"Name", fmt::format("Local ({})", local_label), fmt::format("Peer ({})", peer_label)},
      {banner::Align::kLeft, banner::Align::kRight, banner::Align::kRight}, kColumnLimit);
  for (const ComparisonRow& row : rows) {
    table.AddRow({Cell(row, 0), Cell(row, 1), Cell(row, 2)}, ComparisonRowStyle(row));
  }
  return table.Render();
}

}  // namespace nvx
