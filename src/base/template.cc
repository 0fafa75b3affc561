#include "base/template.h"

namespace nvx {
namespace {

// A line that holds nothing but one section or comment tag ("standalone")
// leaves no trace in the output. The library drops such lines itself only
// when the section is rendered; a skipped section would leave a blank line.
// So each standalone tag is marked: the line keeps only the tag and a
// marker, and the rendered text loses every marker with its line end.
constexpr char kStandaloneMark = '\x01';

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsStandaloneTag(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (line.size() < 5 || line.substr(0, 2) != "{{" || line.substr(line.size() - 2) != "}}") {
    return false;
  }
  char kind = line[2];
  if (kind != '#' && kind != '^' && kind != '/' && kind != '!') return false;
  std::string_view inner = line.substr(2, line.size() - 4);
  return inner.find("{{") == std::string_view::npos && inner.find("}}") == std::string_view::npos;
}

std::string MarkStandaloneTags(std::string_view text) {
  std::string marked;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (IsStandaloneTag(line)) {
      while (IsBlank(line.front())) line.remove_prefix(1);
      while (IsBlank(line.back())) line.remove_suffix(1);
      marked += line;
      marked += kStandaloneMark;
    } else {
      marked += line;
    }
    if (nl == std::string_view::npos) break;
    marked += '\n';
    pos = nl + 1;
  }
  return marked;
}

std::string DropMarks(const std::string& rendered) {
  std::string out;
  out.reserve(rendered.size());
  for (size_t i = 0; i < rendered.size(); ++i) {
    if (rendered[i] != kStandaloneMark) {
      out += rendered[i];
    } else if (i + 1 < rendered.size() && rendered[i + 1] == '\n') {
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const kainjow::mustache::data& data) {
  // Templates that change the delimiters or already hold the marker are
  // left to the library as they are.
  bool mark = text.find("{{=") == std::string_view::npos &&
              text.find(kStandaloneMark) == std::string_view::npos;
  kainjow::mustache::mustache tmpl{mark ? MarkStandaloneTags(text) : std::string(text)};
  if (!tmpl.is_valid()) return Failf("template: {}: {}", name, tmpl.error_message());
  // Scripts and configuration files, not HTML: values go in as they are.
  tmpl.set_custom_escape([](const std::string& s) { return s; });
  std::string rendered = tmpl.render(data);
  if (!tmpl.is_valid()) return Failf("template: {}: {}", name, tmpl.error_message());
  return mark ? DropMarks(rendered) : rendered;
}

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& values) {
  kainjow::mustache::data data;
  for (const auto& [key, value] : values) {
    if (value.empty()) {
      data.set(key, kainjow::mustache::data(false));
    } else {
      data.set(key, value);
    }
  }
  return RenderTemplate(name, text, data);
}

}  // namespace nvx
