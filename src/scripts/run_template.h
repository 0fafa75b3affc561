// Renders the templates of the generated files. Field references are
// replaced by plain text, never escaped; {{#Field}}...{{/Field}} renders
// its body when the field is set or a non-empty string.
#pragma once

#include <kainjow/mustache.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

using TemplateData = kainjow::mustache::data;

Result<std::string> RunTemplate(std::string_view name, std::string_view text,
                                const TemplateData& value);

}  // namespace nvx
