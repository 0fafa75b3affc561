/*
 * Writes JSON trees as indented text and decodes parsed objects into C++ variables through a table
 * of fields. DecodeJsonObject looks up each key of the document and passes its value to a decoder
 * picked by the kind of target; a nested target is a function, which may call DecodeJsonObject
 * again with a longer prefix. Errors come back as values and stop the walk at once. No state is
 * kept between calls.
 */
#include "rt/json_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace nvx {

std::string MarshalIndent(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in a text is written as U+FFFD rather than refused.
  std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // These characters can only occur inside strings here, so replacing them
  // keeps the document valid.
  std::string out;
  // A lower bound: each escaped markup character grows from one byte to six.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the third byte tells them apart.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view JsonTypeName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "string";
    // The parser keeps three kinds of number, but messages speak of one.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::null: return "null";
    default: return "value";
  }
}

Error JsonParseError(const std::exception& e) {
  std::string text = e.what();
  // For example, "[json.exception.parse_error.101] parse error at ..." becomes "invalid JSON:
  // parse error at ...". Text without the tag is kept whole.
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return Error("invalid JSON: " + text);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds by hand, independent of the locale; bytes outside A to Z are compared as they are.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error JsonTypeError(const nlohmann::ordered_json& value, const std::string& path,
                    std::string_view want) {
  std::string got(JsonTypeName(value));
  // dump writes a floating-point 22 as 22.0, so the message shows why the number was refused.
  if (value.is_number()) got += " " + value.dump();
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, path, want));
}

MaybeError DecodeJsonInt(const nlohmann::ordered_json& value, const std::string& path, int* out) {
  constexpr int64_t kMin = std::numeric_limits<int>::min();
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  // Must come before the signed test, which is true for unsigned values too. Read as int64_t,
  // 18446744073709551615 would turn into -1 and pass the range check.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return JsonTypeError(value, path, "int");
    *out = static_cast<int>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < kMin || v > kMax) return JsonTypeError(value, path, "int");
    *out = static_cast<int>(v);
    return std::nullopt;
  }
  // Floating-point values end here, among them 22.0 and integers too large for 64 bits.
  return JsonTypeError(value, path, "int");
}

namespace {

// The field `key` names: the one of that very name, else one whose name
// differs only in case; none when neither exists.
const JsonField* FindField(const std::string& key, const std::vector<JsonField>& fields) {
  // A full pass for exact names comes first, so an exact match further down the table beats an
  // earlier one that differs in case. Keys "nodeip" and "NodeIP" in one document both reach the
  // same field, and the later one stays.
  for (const JsonField& f : fields) {
    if (key == f.key) return &f;
  }
  for (const JsonField& f : fields) {
    if (EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

MaybeError DecodeJsonValue(const nlohmann::ordered_json& value, const std::string& path,
                           const JsonField& field) {
  // Comes before the null test because a nested target handles null itself: JsonSection clears its
  // optional.
  if (auto* nested = std::get_if<JsonField::Nested>(&field.target)) return (*nested)(value, path);
  // A null leaves the value as it was.
  if (value.is_null()) return std::nullopt;
  if (auto* text = std::get_if<std::string*>(&field.target)) {
    if (!value.is_string()) return JsonTypeError(value, path, "string");
    **text = value.get<std::string>();
    return std::nullopt;
  }
  if (auto* number = std::get_if<int*>(&field.target)) return DecodeJsonInt(value, path, *number);
  // The last kind left. A further alternative in the variant needs its own branch above, or
  // std::get throws here.
  bool* flag = std::get<bool*>(field.target);
  if (!value.is_boolean()) return JsonTypeError(value, path, "bool");
  *flag = value.get<bool>();
  return std::nullopt;
}

}  // namespace

MaybeError DecodeJsonObject(const nlohmann::ordered_json& object, const std::string& prefix,
                            const std::vector<JsonField>& fields, JsonUnknownKeys unknown) {
  for (const auto& [key, value] : object.items()) {
    const JsonField* match = FindField(key, fields);
    if (match == nullptr) {
      if (unknown == JsonUnknownKeys::kRefuse) {
        return Error(fmt::format("json: unknown field \"{}\"", key));
      }
      continue;
    }
    // Uses the field's own spelling, so a bad "ENABLED" inside "IPV4" is reported as ipv4.enabled.
    if (MaybeError e = DecodeJsonValue(value, prefix + match->key, *match)) return e;
  }
  return std::nullopt;
}

}  // namespace nvx
