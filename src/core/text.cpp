/*
 * Converts text between UTF-8 bytes and code points, and builds quoting, trimming, URL escaping
 * and time strings. Quoting, space trimming and the check for a Russian message read through
 * decodeRune and rely on the size it returns to tell a broken byte from a real character. URL
 * escaping and ASCII folding work on single bytes instead, so they accept input that is not valid
 * UTF-8. No function keeps state between calls. The trimming functions return views into the
 * caller's text, which must outlive them.
 */
#include "core/text.h"

#include <chrono>

#include <fmt/format.h>

namespace dv {

// Size 0 means empty input, and kRuneError with size 1 means one bad byte. A real U+FFFD in the
// text comes back with size 3, so callers must test the size as well as the rune. Every non-empty
// input gives at least 1, which keeps stepping loops moving.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t rune, min;
  // C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF, so both fall
  // to the error branch along with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, rune = c & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // The bit pattern alone does not rule out overlong forms (E0 80 80 gives 0, below 0x800) or
  // surrogates (ED A0 80 gives 0xD800).
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, need + 1};
}

// The inverse of decodeRune: 0x416 becomes D0 96. The range is not checked here, so the caller
// must pass a valid code point that is not a surrogate.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string asciiLowerString(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so different lengths can't match. Bytes outside A-Z and a-z
  // must be identical, Cyrillic letters included.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

namespace {
// Runes that are not printable for "%q": controls, format characters, separators other than
// the plain space, surrogates and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces of other widths, zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x00A0 || r == 0x1680) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}
}  // namespace

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [rune, size] = decodeRune(s.substr(i));
    // Only a broken byte is written as \x here; a real U+FFFD has size 3 and is copied as a
    // printable rune.
    if (rune == kRuneError && size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += size;
    // In these cases "continue" goes on with the outer loop, while the default's "break" leads to
    // the printable check below.
    switch (rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(rune)) {
      appendRune(out, rune);
    } else if (rune < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
    } else if (rune < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
    }
  }
  out += "\"";
  return out;
}

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [rune, size] = decodeRune(s);
    if (!isSpaceRune(rune) || (rune == kRuneError)) break;
    s.remove_prefix(size);
  }
  // Steps back over at most three continuation bytes, the most a sequence can have. The decoded
  // size must then reach exactly to the end: in a space followed by a stray 0x80, the space
  // decodes to one byte of two, so trimming stops and the bad byte stays.
  while (!s.empty()) {
    // step back to the start of the last rune
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto [rune, size] = decodeRune(s.substr(start));
    if (start + size != s.size() || !isSpaceRune(rune)) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string_view trimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

namespace {
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  // Taking bytes as unsigned keeps values from 0x80 up at two hex digits, so "é" becomes %C3%A9.
  for (unsigned char c : s) {
    // Sub-delimiters that a path segment may carry as they are.
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A literal '+' is not unreserved and becomes %2B, which keeps it distinct from an escaped
    // space.
    if (isUnreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string unescapePercent(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present, so a trailing "%4" is copied as it stands. Decoded output is
    // not scanned again: "%2541" gives "%41". A '+' is also left alone, so a space written by
    // escapeQueryComponent does not come back.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string formatFixed1(double value) { return fmt::format("{:.1f}", value); }

std::string formatRFC3339UTC(int64_t unixSeconds) {
  // The calendar's own arithmetic: no call into the system's time functions, the same on every system.
  using namespace std::chrono;
  const sys_seconds time{seconds(unixSeconds)};
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: -1 gives
  // 1969-12-31T23:59:59Z, where truncation would pick the wrong day.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the first rune decides, so a message opening with a quote or a space gets the context too.
// An empty message decodes to kRuneError and yields the context followed by ": ".
std::string russianFirst(std::string_view context, std::string_view message) {
  char32_t first = decodeRune(message).first;
  // Ё and ё lie outside the А..я block.
  if ((first >= U'А' && first <= U'я') || first == U'Ё' || first == U'ё') return std::string(message);
  std::string out(context);
  out += ": ";
  out += message;
  return out;
}

}  // namespace dv
