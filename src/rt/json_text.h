// JSON texts as the suite writes and reads its files.
//
// Written: two blanks per indentation level, one key per line, keys in the
// order given, and the characters that could be mistaken for markup (<, >,
// &) and the Unicode line separators written as \u escapes.
//
// Read: an object's keys matched to fields by name exactly or, failing
// that, ignoring case; a null value leaves its field as it was; a value of
// the wrong type fails with "json: cannot unmarshal GOT into field PATH of
// type WANT".
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace nvx {

std::string MarshalIndent(const nlohmann::ordered_json& value);

// The name of a JSON value's type for messages: "string", "number",
// "bool", "object", "array" or "null".
std::string_view JsonTypeName(const nlohmann::ordered_json& value);

// The parser's exception as "invalid JSON: MESSAGE", without the
// "[json.exception...] " tag the parser puts in front.
Error JsonParseError(const std::exception& e);

// True when the two are the same but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// The error for `value` where a `want` belongs: "json: cannot unmarshal
// GOT into field PATH of type WANT", GOT the value's type name followed by
// the number itself for a number.
Error JsonTypeError(const nlohmann::ordered_json& value, const std::string& path,
                    std::string_view want);

// `value` into `out` when it is a whole number within int's range (22.0
// and 1.5 are refused); a type error naming `path` otherwise.
MaybeError DecodeJsonInt(const nlohmann::ordered_json& value, const std::string& path, int* out);

// An object's key and where its value goes: a string, an int, a bool, or a
// function given the value and its path (which also decides what a null
// means).
struct JsonField {
  using Nested =
      std::function<MaybeError(const nlohmann::ordered_json& value, const std::string& path)>;

  const char* key;
  std::variant<std::string*, int*, bool*, Nested> target;
};

// What a key that no field matches does: nothing, or fail with
// `json: unknown field "KEY"`.
enum class JsonUnknownKeys { kIgnore, kRefuse };

// Decodes each key of `object` into the field it matches, in the order of
// the document. A field is named in errors as `prefix` and its own key.
// The first error ends the decode; the fields decoded before it keep their
// new values.
MaybeError DecodeJsonObject(const nlohmann::ordered_json& object, const std::string& prefix,
                            const std::vector<JsonField>& fields, JsonUnknownKeys unknown);

// A field for a nested object held in `out`: a null makes it absent,
// anything but an object fails, and an object makes it present (keeping
// what it held) and is decoded into the `fields` of the value, named
// "PATH.KEY" in errors.
template <typename T>
JsonField::Nested JsonSection(std::optional<T>* out, std::vector<JsonField> (*fields)(T&),
                              JsonUnknownKeys unknown) {
  return [=](const nlohmann::ordered_json& value, const std::string& path) -> MaybeError {
    if (value.is_null()) {
      out->reset();
      return std::nullopt;
    }
    if (!value.is_object()) return JsonTypeError(value, path, "object");
    if (!out->has_value()) out->emplace();
    return DecodeJsonObject(value, path + ".", fields(**out), unknown);
  };
}

}  // namespace nvx
