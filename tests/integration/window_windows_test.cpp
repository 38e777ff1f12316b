// The Windows window host driven through the stand-in WebView2 loader that sits beside this test
// program: what the host asks of the runtime, the page bindings, and every way the window ends.
// Needs a display (wine under Xvfb).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "window/window.h"
#include "window/window_scripts.h"

namespace dv::launcher {
namespace {

const wchar_t* kTitle = L"DV Rodu Vudivi — Drevanta Games";
const std::string kPage = "http://127.0.0.1:8790/";

using PagePosts = void (*)(const wchar_t*, const wchar_t*);
using PageNavigates = void (*)(const wchar_t*);
using PageOpensWindow = void (*)();

template <class Function>
Function standIn(const char* name) {
  HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");  // the one beside this program, as the host loads it
  return loader ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(loader, name))) : nullptr;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("dv-window-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    journal_ = folder_ / "journal.jsonl";
    SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_JOURNAL", journal_.wstring().c_str());
    SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_FAIL", nullptr);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_JOURNAL", nullptr);
    SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_FAIL", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::vector<Json> journal(const std::string& event = {}) const {
    std::vector<Json> entries;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) {
      auto entry = parseJson(line);
      if (entry && (event.empty() || (*entry)["event"] == event)) entries.push_back(*entry);
    }
    return entries;
  }

  bool waitFor(const std::function<bool()>& condition) const {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs the window on this thread while `drive` plays the page and the system on another,
  // once the page has been navigated to; `drive` must end the window. If it does not within
  // five seconds the window is closed anyway, so a failing test cannot hang, and
  // forcedClose_ says so.
  bool runWindow(const std::function<void()>& drive) {
    std::atomic<bool> ended{false};
    forcedClose_ = false;
    std::thread driver([&] {
      if (waitFor([&] { return !journal("navigate").empty(); })) drive();
      for (int i = 0; i < 250 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!ended) {
        forcedClose_ = true;
        closeLauncherWindow();
      }
    });
    bool ran = runLauncherWindow(kPage, dataFolder(), false);
    ended = true;
    driver.join();
    return ran;
  }

  std::string dataFolder() const { return (folder_ / "webview2").string(); }
  static HWND launcherWindow() { return FindWindowW(nullptr, kTitle); }

  std::filesystem::path folder_;
  std::filesystem::path journal_;
  std::atomic<bool> forcedClose_{false};
};

TEST_F(WindowTest, AsksTheRuntimeForTheLaunchersWindow) {
  bool ran = runWindow([] { closeLauncherWindow(); });  // from another thread

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_) << "closeLauncherWindow did not end the loop";
  EXPECT_EQ(launcherWindow(), nullptr) << "the window outlived the loop";
  EXPECT_TRUE(std::filesystem::is_directory(dataFolder()));

  auto environment = journal("environment");
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0]["userDataFolder"], dataFolder());
  EXPECT_EQ(environment[0]["background"], "FF0B0F16");
  EXPECT_EQ(environment[0]["singleThreadedApartment"], true);

  Json settings = Json::object();
  for (const Json& entry : journal("setting")) settings[entry["name"].get<std::string>()] = entry["value"];
  EXPECT_EQ(settings["AreDevToolsEnabled"], false);
  EXPECT_EQ(settings["AreDefaultContextMenusEnabled"], false);
  EXPECT_EQ(settings["IsZoomControlEnabled"], false);

  // The five bindings in their order, then the start-up script, each before the navigation.
  auto scripts = journal("script");
  ASSERT_EQ(scripts.size(), kBindingNames.size() + 1);
  for (size_t i = 0; i < kBindingNames.size(); ++i)
    EXPECT_NE(scripts[i]["text"].get<std::string>().find("window[\"" + std::string(kBindingNames[i]) + "\"]"),
              std::string::npos)
        << "binding " << i << ": " << scripts[i]["text"];
  EXPECT_EQ(scripts.back()["text"], std::string(kStartupScript));

  auto navigate = journal("navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(navigate[0]["uri"], kPage);
  uint64_t style = navigate[0]["style"];
  EXPECT_EQ(style & 0x00C40000u, 0u) << "caption or sizing frame left";
  EXPECT_EQ(style & 0x800A0000u, 0x800A0000u) << "popup, system menu or minimize box missing";
  EXPECT_EQ(navigate[0]["classBrush"], true);
  const Json& rect = navigate[0]["rect"];
  const Json& screen = navigate[0]["screen"];
  EXPECT_EQ(rect[2], 1180);
  EXPECT_EQ(rect[3], 700);
  EXPECT_EQ(rect[0], (screen[0].get<int>() - 1180) / 2);
  EXPECT_EQ(rect[1], (screen[1].get<int>() - 700) / 2);

  EXPECT_FALSE(journal("focus").empty()) << "the browser never got the focus";
  EXPECT_EQ(journal("close").size(), 1u) << "the browser was not released";
}

// The runtime completes script registrations on its own time; a page loaded before then would
// run without the launcher flag and the bindings.
TEST_F(WindowTest, TheFirstDocumentWaitsForEveryScriptRegistration) {
  SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_SCRIPT_DELAY_MS", L"400");
  bool ran = runWindow([] { closeLauncherWindow(); });
  SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_SCRIPT_DELAY_MS", nullptr);

  EXPECT_TRUE(ran);
  auto navigate = journal("navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(navigate[0]["scriptsInForce"], kBindingNames.size() + 1);
  EXPECT_EQ(navigate[0]["launcherFlag"], true) << "the first document would not see __DV_LAUNCHER__";
}

// The browser places its popups from the parent's position, so a move must reach it.
TEST_F(WindowTest, AMovedWindowTellsTheBrowser) {
  std::vector<Json> notified;
  bool ran = runWindow([&] {
    SetWindowPos(launcherWindow(), nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    waitFor([&] {
      auto moves = journal("parentMoved");
      return !moves.empty() && moves.back()["position"] == Json::array({40, 30});
    });
    notified = journal("parentMoved");
    closeLauncherWindow();
  });

  EXPECT_TRUE(ran);
  ASSERT_FALSE(notified.empty()) << "the browser was never told that its window moved";
  EXPECT_EQ(notified.back()["position"], Json::array({40, 30}));
}

TEST_F(WindowTest, PageCallsReachNativeCodeAndAreAnswered) {
  auto post = standIn<PagePosts>("DvStandInPagePosts");
  ASSERT_NE(post, nullptr);
  struct Call {
    const wchar_t* source;
    const wchar_t* message;
    const char* answer;  // null: not answered
  };
  const Call calls[] = {
      {L"http://127.0.0.1:8790/", LR"({"id":1,"method":"dvMinimizeWindow","params":[]})", R"({"id":1,"result":null})"},
      {L"http://127.0.0.1:8790/", LR"({"id":2,"method":"dvNoSuchThing","params":[]})",
       R"({"id":2,"error":"unknown binding"})"},
      {L"http://elsewhere.invalid/", LR"({"id":3,"method":"dvMinimizeWindow","params":[]})", nullptr},
      {L"http://127.0.0.1:8790/", L"not json", nullptr},
      {L"http://127.0.0.1:8790/", LR"({"method":"dvMinimizeWindow"})", nullptr},
      // No button is held: nothing to drag, and the loop must not wait for one.
      {L"http://127.0.0.1:8790/", LR"({"id":5,"method":"dvDragWindow","params":[]})", R"({"id":5,"result":null})"},
      {L"http://127.0.0.1:8790/", LR"({"id":4,"method":"dvCloseWindow","params":[]})", R"({"id":4,"result":null})"},
  };
  bool minimized = false;
  bool ran = runWindow([&] {
    for (const Call& call : calls) post(call.source, call.message);
    waitFor([&] { return IsIconic(launcherWindow()) != FALSE; });
    minimized = IsIconic(launcherWindow()) != FALSE;
  });

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_) << "dvCloseWindow did not end the loop";
  EXPECT_TRUE(minimized) << "dvMinimizeWindow did not minimize the window";
  std::vector<std::string> expected, answered;
  for (const Call& call : calls)
    if (call.answer) expected.push_back(call.answer);
  for (const Json& entry : journal("answer")) answered.push_back(entry["json"]);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(launcherWindow(), nullptr) << "dvCloseWindow left the window open";
}

// Minimised, by the game's start or from the page, the browser is hidden (so the page stops
// polling) and then suspended; restored from the taskbar, it is shown again.
TEST_F(WindowTest, MinimisedTheBrowserIsHiddenAndSuspendedAndRestoredItIsShown) {
  auto post = standIn<PagePosts>("DvStandInPagePosts");
  ASSERT_NE(post, nullptr);
  struct Case {
    const char* name;
    std::function<void()> minimise;
  } cases[] = {
      {"game start", [] { minimizeLauncherWindow(); }},
      {"page button", [&] { post(L"http://127.0.0.1:8790/", LR"({"id":1,"method":"dvMinimizeWindow","params":[]})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journal_);
    auto visible = [&] {
      std::vector<bool> values;
      for (const Json& entry : journal("visible")) values.push_back(entry["value"]);
      return values;
    };
    // What the host set from `from` on.
    auto since = [&](size_t from) {
      std::vector<bool> all = visible();
      return std::vector<bool>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    };
    std::vector<bool> whenMinimised, whenRestored;
    bool ran = runWindow([&] {
      size_t shown = visible().size();
      c.minimise();
      waitFor([&] { return !journal("suspend").empty(); });
      whenMinimised = since(shown);
      size_t hidden = visible().size();
      PostMessageW(launcherWindow(), WM_SYSCOMMAND, SC_RESTORE, 0);  // as the taskbar does
      waitFor([&] { return visible().size() > hidden; });
      whenRestored = since(hidden);
      closeLauncherWindow();
    });

    EXPECT_TRUE(ran);
    EXPECT_FALSE(forcedClose_);
    auto only = [](const std::vector<bool>& values, bool value) {
      return !values.empty() && std::ranges::all_of(values, [&](bool v) { return v == value; });
    };
    EXPECT_TRUE(only(whenMinimised, false)) << "the browser was not hidden";
    auto suspends = journal("suspend");
    ASSERT_EQ(suspends.size(), 1u);
    EXPECT_EQ(suspends[0]["whileVisible"], false) << "suspend asked for while the browser was shown";
    EXPECT_TRUE(only(whenRestored, true)) << "the browser was not shown again";
  }
}

// The folder dialog is another process that stays open as long as the player wants: meanwhile
// the window keeps answering the system (else Windows marks it hung) and takes no input, and the
// page's next call waits for the dialog's answer.
TEST_F(WindowTest, TheFolderDialogRunsOffTheWindowThread) {
  auto post = standIn<PagePosts>("DvStandInPagePosts");
  ASSERT_NE(post, nullptr);
  const std::filesystem::path bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(DV_TEST_FAKE_POWERSHELL_PATH, bin / "powershell.exe");
  const std::filesystem::path closed = folder_ / "dialog-closed";
  wchar_t savedPath[32768];
  DWORD savedLength = GetEnvironmentVariableW(L"PATH", savedPath, 32768);
  SetEnvironmentVariableW(L"PATH", (bin.wstring() + L";" + std::wstring(savedPath, savedLength)).c_str());
  SetEnvironmentVariableW(L"DV_FAKE_PS_RECORD", (folder_ / "runs.txt").wstring().c_str());
  SetEnvironmentVariableW(L"DV_FAKE_PS_WAIT_FOR", closed.wstring().c_str());
  SetEnvironmentVariableW(L"DV_FAKE_PS_STDOUT", L"D:\\Игры\\DV Varer\r\n");

  bool answeredWhileOpen = false, disabledWhileOpen = false, enabledAfter = false;
  size_t answersWhileOpen = 0;
  bool ran = runWindow([&] {
    const wchar_t* page = L"http://127.0.0.1:8790/";
    post(page, LR"({"id":1,"method":"dvPickFolder","params":["C:\\Games"]})");
    post(page, LR"({"id":2,"method":"dvMinimizeWindow","params":[]})");
    waitFor([&] { return std::filesystem::exists(folder_ / "runs.txt"); });  // the dialog is open
    DWORD_PTR ignored = 0;
    answeredWhileOpen = SendMessageTimeoutW(launcherWindow(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored) != 0;
    disabledWhileOpen = !IsWindowEnabled(launcherWindow());
    answersWhileOpen = journal("answer").size();
    std::ofstream(closed).put('x');
    waitFor([&] { return journal("answer").size() == 2; });
    enabledAfter = IsWindowEnabled(launcherWindow()) != FALSE;
    closeLauncherWindow();
  });
  SetEnvironmentVariableW(L"PATH", std::wstring(savedPath, savedLength).c_str());
  for (auto name : {L"DV_FAKE_PS_RECORD", L"DV_FAKE_PS_WAIT_FOR", L"DV_FAKE_PS_STDOUT"})
    SetEnvironmentVariableW(name, nullptr);

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_);
  EXPECT_TRUE(answeredWhileOpen) << "the window stopped answering while the dialog was open";
  EXPECT_TRUE(disabledWhileOpen) << "the window took input while the dialog was open";
  EXPECT_EQ(answersWhileOpen, 0u) << "a later page call ran while the dialog was open";
  EXPECT_TRUE(enabledAfter);
  std::vector<std::string> answered;
  for (const Json& entry : journal("answer")) answered.push_back(entry["json"]);
  EXPECT_EQ(answered,
            (std::vector<std::string>{R"({"id":1,"result":"D:\\Игры\\DV Varer"})", R"({"id":2,"result":null})"}));
}

TEST_F(WindowTest, OnlyTheLaunchersOwnPageRunsInTheWindow) {
  auto navigates = standIn<PageNavigates>("DvStandInPageNavigates");
  auto opensWindow = standIn<PageOpensWindow>("DvStandInPageOpensWindow");
  ASSERT_NE(navigates, nullptr);
  ASSERT_NE(opensWindow, nullptr);
  bool ran = runWindow([&] {
    navigates(L"http://127.0.0.1:8790/index.html");
    navigates(L"https://elsewhere.invalid/");
    navigates(L"http://127.0.0.1:8791/");
    opensWindow();
    waitFor([&] { return !journal("newWindow").empty(); });
    closeLauncherWindow();
  });

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_);
  auto navigations = journal("navigationStarting");
  ASSERT_EQ(navigations.size(), 3u);
  EXPECT_EQ(navigations[0]["cancelled"], false);
  EXPECT_EQ(navigations[1]["cancelled"], true);
  EXPECT_EQ(navigations[2]["cancelled"], true);
  auto windows = journal("newWindow");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["handled"], true);
}

TEST_F(WindowTest, SystemCloseCommandEndsTheLoop) {
  bool ran = runWindow([] { PostMessageW(launcherWindow(), WM_SYSCOMMAND, SC_CLOSE, 0); });

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_) << "the system close command did not end the loop";
  EXPECT_EQ(launcherWindow(), nullptr);
}

TEST_F(WindowTest, CloseAskedBeforeTheWindowExistsIsCarriedOut) {
  closeLauncherWindow();  // as an early termination request would
  bool ran = runLauncherWindow(kPage, dataFolder(), false);

  EXPECT_TRUE(ran);
  EXPECT_EQ(launcherWindow(), nullptr);
  EXPECT_EQ(journal("navigate").size(), 1u);
}

// While the game runs, the minimised window closes its browser, so the runtime's processes end,
// and keeps only itself. Restored, it makes a new one with every start-up script in force before
// the page loads, on the same page, and its bindings answer; at the game's end a new one is made
// behind the still minimised window.
TEST_F(WindowTest, WhileTheGameRunsMinimisedTheBrowserIsClosedAndMadeAgain) {
  auto post = standIn<PagePosts>("DvStandInPagePosts");
  ASSERT_NE(post, nullptr);
  auto closes = [&] { return journal("close").size(); };
  auto navigations = [&] { return journal("navigate").size(); };
  size_t closedMinimised = 0, closedOnRestore = 0, closedAgain = 0, navigatedAtEnd = 0;
  bool windowKept = false, minimisedAtEnd = false;
  bool ran = runWindow([&] {
    setLauncherGameRunning(true);
    minimizeLauncherWindow();
    waitFor([&] { return closes() == 1; });
    closedMinimised = closes();
    windowKept = launcherWindow() != nullptr;
    PostMessageW(launcherWindow(), WM_SYSCOMMAND, SC_RESTORE, 0);  // as the taskbar does
    waitFor([&] { return navigations() == 2; });
    closedOnRestore = closes();
    post(L"http://127.0.0.1:8790/", LR"({"id":7,"method":"dvMinimizeWindow","params":[]})");
    waitFor([&] { return closes() == 2; });
    closedAgain = closes();
    setLauncherGameRunning(false);
    waitFor([&] { return navigations() == 3; });
    navigatedAtEnd = navigations();
    minimisedAtEnd = IsIconic(launcherWindow()) != FALSE;
    closeLauncherWindow();
  });
  setLauncherGameRunning(false);

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_);
  EXPECT_EQ(closedMinimised, 1u) << "the browser was kept while the game ran minimised";
  EXPECT_TRUE(windowKept) << "the window went with its browser";
  EXPECT_EQ(closedOnRestore, 1u);
  EXPECT_EQ(closedAgain, 2u) << "dvMinimizeWindow of the new browser did not minimise the window";
  EXPECT_EQ(navigatedAtEnd, 3u) << "no new browser at the game's end";
  EXPECT_TRUE(minimisedAtEnd) << "the game's end restored the window";
  EXPECT_EQ(journal("environment").size(), 3u);
  auto navigated = journal("navigate");
  ASSERT_EQ(navigated.size(), 3u);
  for (const Json& entry : navigated) {
    EXPECT_EQ(entry["uri"], kPage);
    EXPECT_EQ(entry["scriptsInForce"], navigated[0]["scriptsInForce"]) << "a new browser lacked start-up scripts";
    EXPECT_EQ(entry["launcherFlag"], true);
  }
  std::vector<std::string> answered;
  for (const Json& entry : journal("answer")) answered.push_back(entry["json"]);
  EXPECT_EQ(answered, std::vector<std::string>{R"({"id":7,"result":null})"});
}

// A second start of the launcher raises its window from another thread: minimised while the
// game runs, it is restored and makes its browser again, as on any restore.
TEST_F(WindowTest, RaisingAMinimisedWindowRestoresItAndMakesItsBrowserAgain) {
  auto closes = [&] { return journal("close").size(); };
  auto navigations = [&] { return journal("navigate").size(); };
  bool minimised = false, minimisedAfterRaise = true;
  size_t navigatedOnRaise = 0;
  bool ran = runWindow([&] {
    setLauncherGameRunning(true);
    minimizeLauncherWindow();
    waitFor([&] { return closes() == 1; });
    minimised = IsIconic(launcherWindow()) != FALSE;
    raiseLauncherWindow();
    waitFor([&] { return navigations() == 2; });
    navigatedOnRaise = navigations();
    minimisedAfterRaise = IsIconic(launcherWindow()) != FALSE;
    closeLauncherWindow();
  });
  setLauncherGameRunning(false);

  EXPECT_TRUE(ran);
  EXPECT_FALSE(forcedClose_);
  EXPECT_TRUE(minimised);
  EXPECT_EQ(navigatedOnRaise, 2u) << "no new browser on the raise";
  EXPECT_FALSE(minimisedAfterRaise) << "the raise left the window minimised";
}

// A browser that cannot be made again (the runtime gone meanwhile) ends the window as a missing
// runtime does at start-up: the line, false, and no window left, never an empty one.
TEST_F(WindowTest, ABrowserThatCannotBeMadeAgainEndsTheWindow) {
  for (const wchar_t* step : {L"environment", L"controller", L"script"}) {
    SCOPED_TRACE(std::filesystem::path(step).string());
    std::filesystem::remove(journal_);
    ::testing::internal::CaptureStderr();
    bool ran = runWindow([&] {
      setLauncherGameRunning(true);
      minimizeLauncherWindow();
      waitFor([&] { return !journal("close").empty(); });
      SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_FAIL", step);
      PostMessageW(launcherWindow(), WM_SYSCOMMAND, SC_RESTORE, 0);
    });
    std::string log = ::testing::internal::GetCapturedStderr();
    SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_FAIL", nullptr);
    setLauncherGameRunning(false);

    EXPECT_FALSE(ran);
    EXPECT_FALSE(forcedClose_) << "the window stayed without a browser";
    EXPECT_NE(log.find(" WebView2 недоступен для DV Rodu Vudivi.\n"), std::string::npos) << log;
    EXPECT_EQ(launcherWindow(), nullptr);
    EXPECT_EQ(journal("navigate").size(), 1u);
  }
}

TEST_F(WindowTest, BrowserThatCannotStartLeavesNoWindow) {
  struct Case {
    const wchar_t* step;
    bool releasesLibrary;  // the host asks the library whether it may go, and none of its objects is left
  } cases[] = {
      {L"environment", true},
      {L"controller", true},
      // The environment handed over denies being one: never called through a wrong table.
      {L"interface", true},
      // A start-up script's registration fails: the page would lack its bindings.
      {L"script", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.step).string());
    std::filesystem::remove(journal_);
    SetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_FAIL", c.step);
    ::testing::internal::CaptureStderr();
    bool ran = runLauncherWindow(kPage, dataFolder(), false);
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(ran);
    EXPECT_NE(log.find(" WebView2 недоступен для DV Rodu Vudivi.\n"), std::string::npos) << log;
    EXPECT_EQ(launcherWindow(), nullptr);
    EXPECT_TRUE(journal("navigate").empty());
    if (c.releasesLibrary) {
      auto asked = journal("canUnloadNow");
      ASSERT_EQ(asked.size(), 1u) << "the runtime's library was kept after the failure";
      EXPECT_EQ(asked[0]["live"], 0) << "the host kept runtime objects after the failure";
    }
  }
}

}  // namespace
}  // namespace dv::launcher
