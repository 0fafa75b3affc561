/*
 * Reads man-macro source in one pass over its lines and builds a flat list of sections with their
 * tagged entries. A line opens a section, announces or supplies a tag, closes the current entry or
 * adds to its text, and PlainText cleans what is kept. FindSection returns a pointer into the
 * list, so the caller must keep the vector alive and unchanged.
 */
#include "manual_page.h"

#include <sstream>

namespace nvx::packaging {
namespace {

// A blank or the line's end must follow the name, so ".SHx" does not count as "SH".
bool IsMacro(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 1 || line[0] != '.') return false;
  if (line.substr(1, name.size()) != name) return false;
  return line.size() == name.size() + 1 || line[name.size() + 1] == ' ';
}

// The words of a macro line after the macro's name.
std::string_view MacroArguments(std::string_view line) {
  size_t space = line.find(' ');
  return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

}  // namespace

std::string PlainText(std::string_view roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); ++i) {
    char c = roff[i];
    if (c == '"') continue;
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == roff.size()) {
      out += c;
      continue;
    }
    char next = roff[++i];
    if (next == 'f' && i + 1 < roff.size()) {
      ++i;  // \fB, \fI, \fR, \fP
    } else if (next == '(' && i + 2 < roff.size()) {
      std::string_view glyph = roff.substr(i + 1, 2);
      i += 2;
      // A glyph other than these two is dropped from the text.
      out += glyph == "mu" ? "x" : glyph == "bu" ? "*" : "";
    } else if (next == 'e') {
      out += '\\';
    } else {
      out += next;  // "\-", "\ ", "\."
    }
  }
  return out;
}

std::vector<PageSection> ReadManualPage(std::string_view source) {
  std::vector<PageSection> page;
  std::string section;
  PageEntry* entry = nullptr;
  bool tag_next = false;
  std::istringstream lines{std::string(source)};
  for (std::string line; std::getline(lines, line);) {
    if (IsMacro(line, "SH") || IsMacro(line, "SS")) {
      std::string name = PlainText(MacroArguments(line));
      if (IsMacro(line, "SH")) {
        section = name;
        page.push_back({name, "", {}});
      } else {
        page.push_back({name, section, {}});
      }
      entry = nullptr;
      tag_next = false;
      continue;
    }
    if (page.empty()) continue;
    if (IsMacro(line, "TP")) {
      tag_next = true;
      entry = nullptr;
      continue;
    }
    if (tag_next) {
      tag_next = false;
      std::string tag = PlainText(line[0] == '.' ? MacroArguments(line) : line);
      size_t end = tag.find(' ');
      // The line .BI \-nic " name" arrives here as "-nic  name": the tag is "-nic", and the word
      // after the blanks sets takes_value.
      PageEntry e;
      e.tag = tag.substr(0, end);
      e.takes_value = end != std::string::npos && tag.find_first_not_of(' ', end) != std::string::npos;
      page.back().entries.push_back(e);
      // Growing the entries or the page may move this entry, so the pointer is cleared before a
      // further tag is stored and is not used again after a new section.
      entry = &page.back().entries.back();
      continue;
    }
    // A paragraph macro ends the entry; other lines are its text.
    if (IsMacro(line, "PP") || IsMacro(line, "IP") || IsMacro(line, "RS")) {
      entry = nullptr;
      continue;
    }
    if (entry == nullptr) continue;
    std::string text = PlainText(line[0] == '.' ? MacroArguments(line) : line);
    if (!entry->text.empty()) entry->text += ' ';
    entry->text += text;
  }
  return page;
}

const PageSection* FindSection(const std::vector<PageSection>& page, std::string_view name,
                               std::string_view parent) {
  for (const PageSection& s : page) {
    if (s.name == name && (parent.empty() || s.parent == parent)) return &s;
  }
  return nullptr;
}

}  // namespace nvx::packaging
