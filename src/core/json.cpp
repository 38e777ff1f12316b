/*
 * Reads, writes and compacts JSON, and fills records from parsed objects field by field. Text is
 * checked by parseJson first, which turns the parser library's exceptions into Undecodable errors;
 * compactJson and rawMember then walk the original text again and rely on that check in place of
 * some bounds checks. Writing is a recursion of its own over the value, which fixes the escapes
 * and number forms here. JsonFields keeps the first error and goes on, so a caller can read its
 * fields and then ask for the status once.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace dv {

namespace {

// Nesting deeper than this is refused before parsing, as the standard reader does, so hostile
// documents cannot exhaust the stack.
constexpr int kMaxDepth = 10000;

// Counts open brackets outside strings without pairing their kinds, which is left to the parser.
// Depth 10000 passes and 10001 is refused.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']')
      --depth;
  }
  return false;
}

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return fmt::format("'\\x{:02x}'", c);
}

void writeString(std::string& out, std::string_view s, bool escapeHtml) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = decodeRune(s.substr(i));
    // Size 1 marks a byte that does not decode. A real U+FFFD in the text is three bytes long and
    // is copied as it stands.
    if (rune == kRuneError && size == 1) {
      out += "\\ufffd";  // invalid UTF-8 becomes the replacement character
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

// to_chars gives the shortest digits that read back to the same double. Fixed form serves from
// 1e-6 up to but not including 1e21, so 0.000001 is written out while 1e21 becomes 1e+21.
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {  // cannot be represented; the standard encoder would fail
    out += "0";
    return;
  }
  char buffer[64];
  double magnitude = std::fabs(f);
  bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, f,
                              scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (scientific) {
    // "1e-07" -> "1e-7"
    size_t n = text.size();
    // to_chars pads exponents to two digits. Only negative ones can carry the zero here, since
    // large values start at e+21; 1e-10 has none and stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

// The level is the depth of the value itself: elements go one deeper and the closing bracket
// returns to it. With indent 2, an element of the top array gets two spaces. Indent 0 gives a
// single line with no spaces between tokens.
void writeValue(std::string& out, const Json& value, const JsonWriteOptions& options, int level) {
  auto newline = [&](int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * static_cast<size_t>(options.indent), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      writeFloat(out, value.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>(), options.escapeHtml);
      break;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (options.indent) newline(level + 1);
        writeValue(out, element, options, level + 1);
      }
      if (options.indent) newline(level);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (options.indent) newline(level + 1);
        writeString(out, key, options.escapeHtml);
        out += options.indent ? ": " : ":";
        writeValue(out, element, options, level + 1);
      }
      if (options.indent) newline(level);
      out.push_back('}');
      break;
    }
    default:
      out += "null";
      break;
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips one value of a document already known to be valid; returns the index after it.
size_t skipValue(std::string_view s, size_t i) {
  // This loop has no length check: only valid text is sure to hold the closing quote.
  if (s[i] == '"') {
    for (++i; s[i] != '"'; ++i)
      if (s[i] == '\\') ++i;
    return i + 1;
  }
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds because valid text closes them in order.
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (inString) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // The parser library takes a NUL byte for the end of the input and would accept a valid
  // prefix with anything behind it. No JSON text holds a raw NUL, so it is an error here.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(Error::undecodable(fmt::format("invalid character {} at offset {}", quoteChar(0), nul)));
  if (tooDeep(text)) return fail(Error::undecodable("json: exceeded max depth"));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& error) {
    // The library counts bytes from one and gives 0 when it knows no place. For {"a":x} it reports
    // 6, so the offset is 5, the x.
    size_t position = error.byte == 0 ? 0 : error.byte - 1;
    size_t end = text.size();
    while (end > 0 && isJsonSpace(text[end - 1])) --end;
    // Trailing space is left out of the length, so a text that stops early and ends in blanks is
    // reported as cut short. The test also keeps the index below within the text.
    if (position >= end) return fail(Error::undecodable("unexpected end of JSON input"));
    return fail(Error::undecodable(fmt::format("invalid character {} at offset {}",
                                               quoteChar(static_cast<unsigned char>(text[position])), position)));
  } catch (const std::exception& error) {
    // Other failures, such as a number too large for a double, come as a different exception type.
    return fail(Error::undecodable(std::string("json: ") + error.what()));
  }
}

std::string writeJson(const Json& value, JsonWriteOptions options) {
  std::string out;
  writeValue(out, value, options, 0);
  return out;
}

// Copies the text instead of writing the parsed value, so key order, repeated keys, escapes and
// number spelling survive: { "a" : 1.0 } becomes {"a":1.0}. Parsing first also ensures that
// dropping spaces joins no two tokens, since valid JSON has punctuation between them.
Result<std::string> compactJson(std::string_view text) {
  if (auto parsed = parseJson(text); !parsed) return fail(parsed.error());
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (!isJsonSpace(c)) {
      out.push_back(c);
      if (c == '"') inString = true;
    }
  }
  return out;
}

// Ignores ASCII case and also accepts the two non-ASCII letters that Unicode folds to k and s. The
// name must be plain ASCII: other bytes in it match nothing.
bool jsonKeyEqualFold(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    char b = static_cast<char>(asciiLower(name[j]));
    if (a < 0x80) {
      if (asciiLower(static_cast<char>(a)) != b) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      if (b != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      if (b != 's') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

// Returns the value exactly as spelled in the text, which a parse and rewrite might not keep.
// Broken JSON is an error, while a document that is not an object, or lacks the member, gives an
// empty optional.
Result<std::optional<std::string>> rawMember(std::string_view text, std::string_view name) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  std::optional<std::string> found;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    size_t keyEnd = skipValue(text, i);
    // Keys are compared after unescaping, as the reader does.
    std::string key = Json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // ':'
    size_t valueEnd = skipValue(text, i);
    // A later match overwrites an earlier one: asking for a in {"a":1,"A":2} gives 2.
    if (jsonKeyEqualFold(key, name)) found = std::string(text.substr(i, valueEnd - i));
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return found;
}

// Matches the wordings made by parseJson and typeError; a change to either must be made here too.
bool isDecoderText(std::string_view text) {
  return text.starts_with("json: ") || text.starts_with("invalid character ") || text == "unexpected end of JSON input";
}

std::string_view jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

JsonFields::JsonFields(const Json& object, std::string_view recordName) : object_(object), recordName_(recordName) {}

const Json* JsonFields::find(std::string_view key) const {
  const Json* found = nullptr;
  if (!object_.is_object()) return nullptr;
  for (const auto& [name, value] : object_.items())
    if (jsonKeyEqualFold(name, key)) found = &value;
  return found;
}

// Keeps the first error only. A number is shown with its value: 1.5 for an integer field count of
// record R gives "json: cannot unmarshal number 1.5 into Go struct field R.count of type int64".
void JsonFields::typeError(std::string_view key, const Json& value, std::string_view goType) {
  if (firstError_) return;
  std::string kind(jsonKindName(value));
  if (value.is_number()) kind = "number " + value.dump();
  firstError_ = Error::undecodable(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind, recordName_, key, goType));
}

void JsonFields::noteChild(const Status& status) {
  if (!status && !firstError_) firstError_ = status.error();
}

Status JsonFields::status() const {
  if (firstError_) return fail(*firstError_);
  return {};
}

// A missing key, a null or a wrong type leaves the target as it was, so defaults set beforehand
// survive; only the wrong type is recorded. The other single-value readers below follow the same
// rule.
void JsonFields::str(std::string_view key, std::string& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  if (!value->is_string()) return typeError(key, *value, "string");
  out = value->get<std::string>();
}

// The parser stores non-negative integers as unsigned, so the upper limit is checked here:
// 9223372036854775807 passes and one more is refused. 1.0 and 1e3 are stored as floating point and
// refused too.
static std::optional<int64_t> asInt64(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  return std::nullopt;
}

void JsonFields::integer(std::string_view key, int64_t& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  auto number = asInt64(*value);
  if (!number) return typeError(key, *value, "int64");
  out = *number;
}

void JsonFields::number(std::string_view key, double& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  if (!value->is_number()) return typeError(key, *value, "float64");
  out = value->get<double>();
}

void JsonFields::boolean(std::string_view key, bool& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  if (!value->is_boolean()) return typeError(key, *value, "bool");
  out = value->get<bool>();
}

void JsonFields::strings(std::string_view key, std::vector<std::string>& out) {
  const Json* value = find(key);
  if (!value) return;
  // Null empties the list, unlike in the single-value readers, while a missing key leaves it
  // alone.
  if (value->is_null()) {
    out.clear();
    return;
  }
  if (!value->is_array()) return typeError(key, *value, "[]string");
  out.clear();
  for (const auto& element : *value) {
    if (element.is_string())
      out.push_back(element.get<std::string>());
    else {
      // A null or wrong element still adds an empty string, so later elements keep their
      // positions; only the wrong one is an error.
      if (!element.is_null()) typeError(key, element, "string");
      out.emplace_back();
    }
  }
}

// If the target starts unset, the caller can tell an empty string from no value, but not null from
// a missing key.
void JsonFields::optStr(std::string_view key, std::optional<std::string>& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  if (!value->is_string()) return typeError(key, *value, "string");
  out = value->get<std::string>();
}

void JsonFields::optInteger(std::string_view key, std::optional<int64_t>& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  auto number = asInt64(*value);
  if (!number) return typeError(key, *value, "int64");
  out = *number;
}

void JsonFields::optBoolean(std::string_view key, std::optional<bool>& out) {
  const Json* value = find(key);
  if (!value || value->is_null()) return;
  if (!value->is_boolean()) return typeError(key, *value, "bool");
  out = value->get<bool>();
}

}  // namespace dv
