// Text templates for generated scripts and files. The syntax is mustache:
// {{name}} substitutes a value as it is (no HTML escaping), and
// {{#flag}}...{{/flag}} keeps its text only when the flag is set
// ({{^flag}}...{{/flag}} only when it is not).
#pragma once

#include <kainjow/mustache.hpp>

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

// Renders `text` with `data`. A syntax error (an unclosed tag or section)
// or a rendering error is "template: NAME: <what is wrong>".
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const kainjow::mustache::data& data);

// The same with plain text values. An empty value counts as unset in a
// section, so {{#name}}...{{/name}} tests that the value is not empty.
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& values);

}  // namespace nvx
