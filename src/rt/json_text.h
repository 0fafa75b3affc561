// JSON texts as the suite writes its files: two blanks per indentation
// level, one key per line, keys in the order given, and the characters
// that could be mistaken for markup (<, >, &) and the Unicode line
// separators written as \u escapes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace nvx {

std::string MarshalIndent(const nlohmann::ordered_json& value);

// The name of a JSON value's type for messages: "string", "number",
// "bool", "object", "array" or "null".
std::string_view JsonTypeName(const nlohmann::ordered_json& value);

}  // namespace nvx
