/*
 * Turns INI text into a flat list of typed lines that can be queried, edited and written back.
 * Parsing tags each line with its kind and with the index of the header above it, and lookups scan
 * that list from the top. An edit changes or inserts one entry, and writing walks the list in
 * order, so untouched lines come out where they stood. Parsing is all or nothing: the first
 * malformed line ends it with an error that quotes it.
 */
#include "utils/ini_document.h"

#include "base/system.h"

namespace nvx {
namespace {

std::string_view Trim(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// The returned views point into text, so they are valid only as long as it is. A final newline
// adds no empty entry: "a\n" gives one line and "a\n\n" gives two.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Drops the carriage return of a CRLF ending, so the line is later written back with a bare
    // newline.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<IniDocument> IniDocument::Parse(std::string_view text, const IniOptions& options) {
  IniDocument doc;
  std::vector<std::string_view> raw = SplitLines(text);
  int section = -1;
  bool verbatim = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string_view trimmed = Trim(raw[i]);
    Line line;
    line.section = section;
    // Tested before the verbatim branch, because the next header is what ends a verbatim section.
    if (!trimmed.empty() && trimmed.front() == '[') {
      size_t close = trimmed.find(']');
      if (close == std::string_view::npos) return Failf("unclosed section header: {}", raw[i]);
      line.kind = Line::kHeader;
      // For "[ab]" close is 3, so two characters are taken from position 1.
      line.name = std::string(Trim(trimmed.substr(1, close - 1)));
      line.text = std::string(trimmed);
      // A repeated header gets an index of its own, so one name can stand under several indexes.
      // Lookups therefore compare names, not indexes.
      section = static_cast<int>(doc.section_names_.size());
      line.section = section;
      doc.section_names_.push_back(line.name);
      verbatim = options.verbatim_sections.count(line.name) > 0;
    } else if (verbatim) {
      line.kind = Line::kOther;
      line.text = std::string(raw[i]);
    } else if (trimmed.empty()) {
      line.kind = Line::kBlank;
      line.text = std::string(raw[i]);
    } else if (trimmed.front() == '#' || trimmed.front() == ';') {
      line.kind = Line::kComment;
      line.text = std::string(raw[i]);
    } else if (trimmed.front() == '!') {
      // "!include" and "!includedir" directives.
      line.kind = Line::kOther;
      line.text = std::string(raw[i]);
    } else if (size_t eq = trimmed.find('='); eq != std::string_view::npos) {
      // The first "=" splits the line: "a=b=c" gives the key "a" and the value "b=c".
      std::string_view name = Trim(trimmed.substr(0, eq));
      if (name.empty()) return Failf("empty key name: {}", raw[i]);
      line.kind = Line::kKey;
      line.name = std::string(name);
      line.text = std::string(Trim(trimmed.substr(eq + 1)));
      if (options.line_continuation) {
        // The backslash and the newline stay in the value, so the joined lines are written back as
        // they were split. Advancing i here keeps the outer loop from parsing a continuation as a
        // line of its own. A backslash on the last line of the file is left as part of the value.
        while (!line.text.empty() && line.text.back() == '\\' && i + 1 < raw.size()) {
          line.text += '\n';
          line.text += raw[++i];
        }
      }
    } else if (options.allow_bare_keys) {
      line.kind = Line::kBareKey;
      line.name = std::string(trimmed);
    } else {
      return Failf("key-value delimiter not found: {}", raw[i]);
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

Result<IniDocument> IniDocument::Load(const std::string& path, const IniOptions& options) {
  Result<std::string> text = sys().fs->ReadFile(path);
  if (!text) return Fail(text.error());
  // Parse copies what it keeps into strings, so the document does not depend on the text read
  // here.
  return Parse(*text, options);
}

bool IniDocument::HasSection(std::string_view section) const {
  for (const std::string& name : section_names_) {
    if (name == section) return true;
  }
  return false;
}

int IniDocument::FindKey(std::string_view section, std::string_view key) const {
  int found = -1;
  // No early exit on a match: a later line of the same key has to replace an earlier one.
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind != Line::kKey && line.kind != Line::kBareKey) continue;
    // Lines before the first header have index -1, which must not reach section_names_, so their
    // keys can't be found under any section name.
    if (line.section < 0 || section_names_[line.section] != section) continue;
    if (line.name == key) found = static_cast<int>(i);
  }
  return found;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  int i = FindKey(section, key);
  if (i < 0) return std::nullopt;
  return lines_[i].kind == Line::kKey ? lines_[i].text : std::string();
}

bool IniDocument::IsBareKey(std::string_view section, std::string_view key) const {
  int i = FindKey(section, key);
  return i >= 0 && lines_[i].kind == Line::kBareKey;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  int i = FindKey(section, key);
  if (i >= 0) {
    // A bare key becomes a key with a value here, even when the value is empty.
    lines_[i].kind = Line::kKey;
    lines_[i].text = std::string(value);
    return true;
  }
  // After the last key of the section (before the blank lines and comments
  // that lead to the next one), or right after its header.
  int after = -1;
  for (size_t j = 0; j < lines_.size(); ++j) {
    const Line& line = lines_[j];
    if (line.section < 0 || section_names_[line.section] != section) continue;
    if (line.kind == Line::kHeader) {
      // When the section appears more than once, a later header moves the insertion point into
      // that later block, even if it has no keys yet.
      after = static_cast<int>(j);
    } else if (line.kind == Line::kKey || line.kind == Line::kBareKey) {
      after = static_cast<int>(j);
    }
  }
  if (after < 0) return false;
  Line added;
  added.kind = Line::kKey;
  added.name = std::string(key);
  added.text = std::string(value);
  // Taken from the neighbouring line, so the new key belongs to the same occurrence of the
  // section.
  added.section = lines_[after].section;
  // Shifts the lines behind it, so an index from an earlier FindKey call may no longer fit.
  lines_.insert(lines_.begin() + after + 1, std::move(added));
  return true;
}

std::string IniDocument::Text() const {
  std::string out;
  for (const Line& line : lines_) {
    switch (line.kind) {
      case Line::kKey:
        out += line.name;
        out += '=';
        out += line.text;
        break;
      case Line::kBareKey:
        out += line.name;
        break;
      default:
        out += line.text;
        break;
    }
    // Every entry ends with a newline, so the output gains one when the input lacked it at the
    // end.
    out += '\n';
  }
  return out;
}

}  // namespace nvx
