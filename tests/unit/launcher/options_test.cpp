/*
 * Feeds argument lists to the launcher's option parser and checks the options, exit code and
 * message that come back. All parsing goes through parse, which supplies a fixed program name, so
 * that name can be expected in the usage text. In these cases -1 marks a successful parse, 0 a
 * request for help and 2 a mistake in the arguments.
 */
#include <gtest/gtest.h>

#include "launcher/options.h"

namespace dv::launcher {
namespace {

ParsedOptions parse(std::vector<std::string> args) { return parseOptions("dvlauncher", args); }

TEST(Options, AcceptedForms) {
  // One dash and two are equal, and a value follows "=" or stands as the next argument. A bare
  // boolean is true and takes no value, so -debug does not swallow -server.
  auto parsed = parse({"--cleanup-old", "-port=8080", "--install-dir", "/g/DV Varer", "-quiet=false", "-debug",
                       "-server", "https://x", "-pub-key=abc", "--no-window=true"});
  ASSERT_EQ(parsed.exitCode, -1) << parsed.message;
  EXPECT_TRUE(parsed.options.cleanupOld);
  EXPECT_EQ(parsed.options.port, 8080);
  EXPECT_EQ(parsed.options.installDir, "/g/DV Varer");
  EXPECT_FALSE(parsed.options.quiet);
  EXPECT_TRUE(parsed.options.debug);
  EXPECT_TRUE(parsed.options.noWindow);
  EXPECT_EQ(parsed.options.server, "https://x");

  // Parsing stops at the first argument that is not an option, and at "--".
  auto stopped = parse({"-uninstall", "game", "-port=x"});
  // "-port=x" would fail as a number, so -1 proves that nothing after "game" was parsed.
  EXPECT_EQ(stopped.exitCode, -1);
  EXPECT_TRUE(stopped.options.uninstall);
  EXPECT_EQ(parse({"--", "-unknown"}).exitCode, -1);
  // The 0x prefix selects base 16: 1 * 16 + 15 = 31.
  EXPECT_EQ(parse({"-port", "0x1F"}).options.port, 31);
}

TEST(Options, Failures) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-server"}, 2, "flag needs an argument: -server"},
      {{"--pub-key"}, 2, "flag needs an argument: -pub-key"},
      {{"-port=abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-quiet=yes"}, 2, "invalid boolean value \"yes\" for -quiet: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, "Usage of dvlauncher:"},
      {{"--help"}, 0, "Usage of dvlauncher:"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    EXPECT_EQ(parsed.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(parsed.message.substr(0, parsed.message.find('\n')), c.firstLine);
    // Help and errors both carry the usage text after their first line; one entry stands for it
    // here.
    EXPECT_NE(parsed.message.find("-install-dir string\n    \tпапка установки игры\n"), std::string::npos);
  }
}

TEST(Options, UsageListsEveryOptionSortedWithItsHelp) {
  // Compared whole, so a new or reworded option must be changed here too.
  EXPECT_EQ(usageText("dvlauncher"),
            "Usage of dvlauncher:\n"
            "  -cleanup-old\n    \tудалить старую версию лаунчера после самообновления\n"
            "  -debug\n    \tвключить DevTools в окне лаунчера\n"
            "  -install-dir string\n    \tпапка установки игры\n"
            "  -no-window\n    \tзапустить локальный UI-сервер без окна WebView2 (для отладки)\n"
            "  -port int\n    \tпорт локального UI-сервера (0 = авто)\n"
            "  -pub-key string\n    \tпереопределить Ed25519 публичный ключ (dev)\n"
            "  -quiet\n    \tтихое удаление (вместе с --uninstall)\n"
            "  -server string\n    \tадрес сервера обновлений\n"
            "  -uninstall\n    \tоткрыть мастер удаления DV Varer\n");
}

}  // namespace
}  // namespace dv::launcher
