// Text helpers: UTF-8 decoding, "%q" quoting, trimming, URL escaping, and the "%.1f" style
// number formats used in user-facing texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace dv {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first UTF-8 sequence; invalid input gives {kRuneError, 1}.
std::pair<char32_t, size_t> decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t rune);

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLowerString(std::string_view s);
bool asciiEqualFold(std::string_view a, std::string_view b);

// A Go-style double-quoted literal: printable runes as they are, the rest escaped.
std::string quoteGo(std::string_view s);

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);
// Removes every trailing occurrence of `c`.
std::string_view trimRightChar(std::string_view s, char c);

// Percent-escaping of one URL path segment ("/" -> "%2F", " " -> "%20").
std::string escapePathSegment(std::string_view s);
// Query component escaping ("/" -> "%2F", " " -> "+").
std::string escapeQueryComponent(std::string_view s);
// Reverses percent escapes; invalid escapes are kept as they are.
std::string unescapePercent(std::string_view s);

// `message` when it is one of the launcher's own sentences, which begin with a Cyrillic letter;
// otherwise "<context>: <message>", so that a system's or a library's own words reach the player
// after a Russian sentence.
std::string russianFirst(std::string_view context, std::string_view message);

// "%.1f" with the usual rounding.
std::string formatFixed1(double value);

// RFC 3339 in UTC to the second with "Z", for the given Unix time in seconds.
std::string formatRFC3339UTC(int64_t unixSeconds);
int64_t unixNow();

}  // namespace dv
