/*
 * Turns command-line arguments into an Options value, or into an exit code with text to print. The
 * kOptions table drives both the usage listing and the lookup in parseOptions, whose loop splits
 * an argument into name and value, converts the value by the option's kind and stores it through
 * assign. The first wrong argument ends the parse with the usage text attached.
 */
#include "launcher/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace dv::launcher {

namespace {

enum class Kind { Bool, String, Int };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// The listing shows these sorted by name, as the standard usage does.
constexpr OptionSpec kOptions[] = {
    {"cleanup-old", Kind::Bool, "удалить старую версию лаунчера после самообновления"},
    {"debug", Kind::Bool, "включить DevTools в окне лаунчера"},
    {"install-dir", Kind::String, "папка установки игры"},
    {"no-window", Kind::Bool, "запустить локальный UI-сервер без окна WebView2 (для отладки)"},
    {"port", Kind::Int, "порт локального UI-сервера (0 = авто)"},
    {"pub-key", Kind::String, "переопределить Ed25519 публичный ключ (dev)"},
    {"quiet", Kind::Bool, "тихое удаление (вместе с --uninstall)"},
    {"server", Kind::String, "адрес сервера обновлений"},
    {"uninstall", Kind::Bool, "открыть мастер удаления DV Varer"},
};

// Matches exact spellings, so "yes", "tRUE" and an empty value give nullopt, which parseOptions
// turns into exit code 2.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Integer syntax of the standard parser: sign, then decimal, 0x, 0o, 0b or leading-0 octal,
// with single underscores allowed between digits of a prefixed number.
std::variant<int64_t, std::string> parseInt(std::string_view s) {
  std::string_view text = s;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. OR with 0x20 lowercases the letter, so 0X1F reads like 0x1F. Without
  // a letter, "010" is octal 8, and "08" fails because 8 is no octal digit.
  if (text.size() >= 2 && text[0] == '0') {
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
  }
  if (prefixed) text.remove_prefix(2);
  std::string digits;
  // Starts true so that an underscore right after the prefix is not skipped. One that is not
  // skipped lands in digits, where from_chars stops at it: 0x1_0 gives 16, while 0x_10, 0x1__0 and
  // 1_000 are parse errors.
  bool lastUnderscore = true;
  for (char c : text) {
    if (c == '_' && (prefixed || base == 8) && !lastUnderscore) {
      lastUnderscore = true;
      continue;
    }
    digits.push_back(c);
    lastUnderscore = false;
  }
  // Catches an empty value, a bare sign or prefix, and a trailing underscore, which the loop has
  // already dropped from digits.
  if (digits.empty() || (lastUnderscore && !text.empty() && text.back() == '_')) return std::string("parse error");
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error == std::errc::result_out_of_range) return std::string("value out of range");
  // from_chars takes no sign for an unsigned type, so "+-5" fails here; stopping before the end
  // means stray characters, as in "80a".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::string("parse error");
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return std::string("value out of range");
  // The negative side reaches one further, to 9223372036854775808. Negating it as unsigned avoids
  // a signed overflow.
  if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::string("value out of range");
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Reads only the argument that fits the option's kind. A name without a branch is dropped
// silently, so a new row in kOptions needs one here too. A repeated option overwrites the earlier
// value.
void assign(Options& options, std::string_view name, const std::string& value, bool flag, int64_t number) {
  if (name == "cleanup-old")
    options.cleanupOld = flag;
  else if (name == "debug")
    options.debug = flag;
  else if (name == "install-dir")
    options.installDir = value;
  else if (name == "no-window")
    options.noWindow = flag;
  else if (name == "port")
    options.port = number;
  else if (name == "pub-key")
    options.pubKey = value;
  else if (name == "quiet")
    options.quiet = flag;
  else if (name == "server")
    options.server = value;
  else if (name == "uninstall")
    options.uninstall = flag;
}

}  // namespace

std::string usageText(std::string_view programName) {
  std::string out = fmt::format("Usage of {}:\n", programName);
  for (const auto& option : kOptions) {
    std::string line = fmt::format("  -{}", option.name);
    if (option.kind == Kind::String) line += " string";
    if (option.kind == Kind::Int) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += option.help;
    out += line + "\n";
  }
  return out;
}

ParsedOptions parseOptions(std::string_view programName, std::span<const std::string> args) {
  ParsedOptions parsed;
  // Options read before the error stay set in the returned copy, so exitCode is what tells a
  // failure.
  auto failWith = [&](const std::string& error) {
    parsed.exitCode = 2;
    parsed.message = error + "\n" + usageText(programName);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // Only the first '=' splits, so -server=a=b gives "a=b". With -install-dir= the value is
    // present but empty, which does not count as missing.
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                              [&](const OptionSpec& option) { return option.name == name; });
    if (known == std::end(kOptions)) {
      if (name == "help" || name == "h") {
        parsed.exitCode = 0;
        parsed.message = usageText(programName);
        return parsed;
      }
      return failWith(fmt::format("flag provided but not defined: -{}", name));
    }
    // A Bool takes its value only after '='. In "-debug false" the option becomes true and the
    // word "false" then ends the parse.
    if (known->kind == Kind::Bool) {
      bool flag = true;
      if (value) {
        auto parsedBool = parseBool(*value);
        if (!parsedBool)
          return failWith(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        flag = *parsedBool;
      }
      assign(parsed.options, name, {}, flag, 0);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failWith(fmt::format("flag needs an argument: -{}", name));
      // Advancing i keeps the value from being read as an option. It is taken whatever it looks
      // like: "-install-dir -quiet" stores "-quiet".
      value = args[++i];
    }
    if (known->kind == Kind::String) {
      assign(parsed.options, name, std::string(*value), false, 0);
    } else {
      auto number = parseInt(*value);
      if (auto* error = std::get_if<std::string>(&number))
        return failWith(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, *error));
      assign(parsed.options, name, {}, false, std::get<int64_t>(number));
    }
  }
  return parsed;
}

}  // namespace dv::launcher
