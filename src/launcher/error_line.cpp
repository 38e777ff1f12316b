#include "launcher/error_line.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace dv::launcher {

namespace {
constexpr std::string_view kUndecodable = "данные пришли в неверном формате";
}  // namespace

std::string errorLine(std::string_view context, const Error& error) {
  const std::string& message = error.message();
  const size_t words = error.decoderWords();
  if (words == 0 || words > message.size()) return russianFirst(context, message);
  logLine(fmt::format("{}: {}", context, message));
  // What wraps the decoder's words says which document failed; the words themselves stay out.
  std::string_view kept(message.data(), message.size() - words);
  if (kept.ends_with(": ")) kept.remove_suffix(2);
  if (kept.empty()) return fmt::format("{}: {}", context, kUndecodable);
  return russianFirst(context, fmt::format("{}: {}", kept, kUndecodable));
}

}  // namespace dv::launcher
