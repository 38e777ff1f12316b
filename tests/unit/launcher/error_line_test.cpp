/*
 * Checks the line that errorLine builds for the player from a failed step and its error. Real
 * decoder errors are made with decodeNamed, some are wrapped, and each goes through errorLine with
 * stderr captured. The line must hold a plain Russian phrase in place of the decoder's words,
 * while the log keeps the full message.
 */
#include "launcher/error_line.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace dv::launcher {
namespace {

// A record whose one field must be a string, read the way the engine reads its documents.
Status decodeNamed(std::string_view text) {
  // The decoded value is dropped; callers want only the status.
  std::string name;
  return decodeJsonDocument(text, name, "main.named", [](const Json& object, std::string& out) {
    JsonFields fields(object, "named");
    fields.str("name", out);
    return fields.status();
  });
}

// Takes a status that has failed; the decodes passed to it below are all of wrong input.
Error errorOf(const Status& status) { return status.error(); }

TEST(ErrorLine, TheDecodersWordsNeverReachThePlayer) {
  // Wrappers survive and only the decoder's part is replaced. The step goes in front unless the
  // message already starts in Russian: "manifest: read:" gets it, the wrapped Russian sentence
  // does not.
  struct Case {
    std::string name;
    Error error;
    std::string line;
    bool logged;
  } cases[] = {
      {"a Russian sentence stays as it is", Error("папка установки недоступна"), "папка установки недоступна", false},
      {"a system's words follow the step", Error("open /x: Permission denied"),
       "не удалось установить игру: open /x: Permission denied", false},
      {"a type error alone", errorOf(decodeNamed(R"({"name":5})")),
       "не удалось установить игру: данные пришли в неверном формате", true},
      {"a syntax error alone", errorOf(decodeNamed("<html>")),
       "не удалось установить игру: данные пришли в неверном формате", true},
      {"a wrapped type error keeps the Russian wrapper",
       wrap("ошибка разбора данных манифеста", errorOf(decodeNamed(R"({"name":true})"))).error(),
       "ошибка разбора данных манифеста: данные пришли в неверном формате", true},
      {"a wrapped error twice over", wrap("manifest", wrap("read", errorOf(decodeNamed("[1]"))).error()).error(),
       "не удалось установить игру: manifest: read: данные пришли в неверном формате", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Captured around this one call, so log holds just what errorLine wrote.
    std::string line = errorLine("не удалось установить игру", c.error);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, c.line);
    // Guards against decoder wording in the line, apart from the exact comparison above.
    EXPECT_EQ(line.find("json"), std::string::npos);
    EXPECT_EQ(line.find("Go "), std::string::npos);
    if (c.logged) {
      EXPECT_NE(log.find(c.error.message()), std::string::npos) << log;  // the detail is kept
    } else {
      // Nothing was hidden from the player, so nothing may be logged.
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace dv::launcher
