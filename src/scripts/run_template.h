// Renders the templates of the generated files. Field references are
// replaced by plain text, never escaped; {{#Field}}...{{/Field}} renders
// its body when the field is set: a true boolean or a text. A text field
// that may be empty goes in through TemplateText, so that the same section
// tests that the text is not empty.
#pragma once

#include <kainjow/mustache.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

using TemplateData = kainjow::mustache::data;

Result<std::string> RunTemplate(std::string_view name, std::string_view text,
                                const TemplateData& value);

// The text as a template value; an empty text is unset.
TemplateData TemplateText(const std::string& text);

}  // namespace nvx
