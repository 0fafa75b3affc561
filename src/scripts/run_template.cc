/*
 * Hands a template on to RenderTemplate unchanged and turns a text into a template value, with
 * false standing for an empty one.
 */
#include "scripts/run_template.h"

#include "base/template.h"

namespace nvx {

Result<std::string> RunTemplate(std::string_view name, std::string_view text,
                                const TemplateData& value) {
  return RenderTemplate(name, text, value);
}

TemplateData TemplateText(const std::string& text) {
  if (text.empty()) return TemplateData(false);
  return TemplateData(text);
}

}  // namespace nvx
