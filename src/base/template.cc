#include "base/template.h"

namespace nvx {

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const kainjow::mustache::data& data) {
  kainjow::mustache::mustache tmpl{std::string(text)};
  if (!tmpl.is_valid()) return Failf("template: {}: {}", name, tmpl.error_message());
  // Scripts and configuration files, not HTML: values go in as they are.
  tmpl.set_custom_escape([](const std::string& s) { return s; });
  std::string rendered = tmpl.render(data);
  if (!tmpl.is_valid()) return Failf("template: {}: {}", name, tmpl.error_message());
  return rendered;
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
