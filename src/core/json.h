// JSON reading and writing with the protocol's rules: members matched exactly, then without
// regard to case (last match wins); a wrong type fails the document; unknown members are
// ignored; raw member text kept byte for byte; members written in a fixed order with
// omitempty; '<', '>' and '&' written as \u escapes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace dv {

using Json = nlohmann::ordered_json;

// Parses a whole document. Errors read like the standard reader's ("unexpected end of JSON
// input", "invalid character ...").
Result<Json> parseJson(std::string_view text);

struct JsonWriteOptions {
  int indent = 0;          // 0: compact; otherwise spaces per level
  bool escapeHtml = true;  // '<', '>', '&' as \u003c, \u003e, \u0026
};
// Writes floats like the standard encoder (100 -> "100", 1e-7 -> "1e-7").
std::string writeJson(const Json& value, JsonWriteOptions options = {});

// The text of a JSON value with every white-space character outside strings removed and
// nothing else changed. Fails when the text is not one valid JSON value.
Result<std::string> compactJson(std::string_view text);

// The raw text of the top-level member `name` (last case-insensitive match), exactly as it
// stands in the document; nullopt when absent. The document must be valid JSON.
Result<std::optional<std::string>> rawMember(std::string_view text, std::string_view name);

// ASCII case-insensitive comparison, plus the two non-ASCII runes that fold to ASCII letters
// (KELVIN SIGN -> k, LATIN SMALL LETTER LONG S -> s), as the standard reader does.
bool jsonKeyEqualFold(std::string_view key, std::string_view name);

// Reads the fields of one JSON object into a record. Absent and null members leave the
// field as it is (null clears lists and optional records); a member of the wrong type is
// skipped and remembered, and the first such error is the decode's result.
class JsonFields {
 public:
  JsonFields(const Json& object, std::string_view recordName);

  void str(std::string_view key, std::string& out);
  void integer(std::string_view key, int64_t& out);
  void number(std::string_view key, double& out);
  void boolean(std::string_view key, bool& out);
  void strings(std::string_view key, std::vector<std::string>& out);
  // Present-or-not readers for requests whose keys are optional.
  void optStr(std::string_view key, std::optional<std::string>& out);
  void optInteger(std::string_view key, std::optional<int64_t>& out);
  void optBoolean(std::string_view key, std::optional<bool>& out);

  // Nested record: decode(const Json&, T&, JsonFields&) style via a callback on the value.
  template <class T, class Decode>
  void record(std::string_view key, std::optional<T>& out, Decode decode) {
    const Json* value = find(key);
    if (!value) return;
    if (value->is_null()) {
      out.reset();
      return;
    }
    if (!value->is_object()) return typeError(key, *value, "struct");
    if (!out) out.emplace();
    noteChild(decode(*value, *out));
  }
  template <class T, class Decode>
  void list(std::string_view key, std::vector<T>& out, Decode decode) {
    const Json* value = find(key);
    if (!value) return;
    if (value->is_null()) {
      out.clear();
      return;
    }
    if (!value->is_array()) return typeError(key, *value, "slice");
    out.clear();
    out.reserve(value->size());
    for (const auto& element : *value) {
      T item{};
      if (element.is_object())
        noteChild(decode(element, item));
      else if (!element.is_null())
        typeError(key, element, "struct");
      out.push_back(std::move(item));
    }
  }

  const Json* find(std::string_view key) const;
  Status status() const;

 private:
  void typeError(std::string_view key, const Json& value, std::string_view goType);
  void noteChild(const Status& status);

  const Json& object_;
  std::string recordName_;
  std::optional<Error> firstError_;
};

// Whether `text` is a JSON decoder's own wording, this reader's or a peer's: "json: ...",
// "invalid character ...", "unexpected end of JSON input". Such words are for a developer.
bool isDecoderText(std::string_view text);

// JSON kind names as the standard reader words them ("string", "number", "object", ...).
std::string_view jsonKindName(const Json& value);

// Decodes a whole document into a record over its current values. A document that is not an
// object is a type error, except null, which leaves the record unchanged.
template <class T, class Decode>
Status decodeJsonDocument(std::string_view text, T& out, std::string_view typeName, Decode decode) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_object())
    return fail(Error::undecodable("json: cannot unmarshal " + std::string(jsonKindName(*parsed)) +
                                   " into Go value of type " + std::string(typeName)));
  return decode(*parsed, out);
}

}  // namespace dv
