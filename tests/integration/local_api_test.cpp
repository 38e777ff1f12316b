/*
 * Drives the launcher's local HTTP routes over real loopback connections. The fixture wires up a
 * LauncherApp on a temporary folder, a LocalServer around the handler built from it, an httplib
 * client, and a second loopback server that answers as the update server. A typical test prepares
 * files or app fields, sends a request through the client, then compares the answer with the app's
 * fields and with the disk. The handler works on the server's threads, so while requests may be
 * running the app's fields are touched under app->mu. That lock has to be released before the next
 * request, or the route could wait for it while the test waits for the route.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/path_rules.h"
#include "launcher/app.h"
#include "launcher/local_api.h"
#include "platform/system.h"
#include "support/app_access.h"
#include "support/progress_state_print.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

// Members are destroyed in reverse order: the client first, then the server, then this fixture's
// hold on the app that the server's handler was built from, then the upstream server, and the
// folder last.
struct LocalApiFixture : ::testing::Test {
  testing::TempDir temp;
  testing::LoopbackServer upstream;  // stands in for the update server
  std::shared_ptr<LauncherApp> app;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    // The name captured from the address comes back in the body, so a test can tell from the
    // launcher's answer which picture was asked for upstream. One name, broken.jpg, answers 500
    // instead.
    upstream.server.Get(R"(/news/img/(.*))", [](const httplib::Request& request, httplib::Response& response) {
      std::string name = request.matches[1];
      if (name == "broken.jpg") {
        response.status = 500;
        return;
      }
      // Holds this one answer back for 1.5 s, so that a test can poll other routes while a picture
      // request is still waiting.
      if (name == "slow.png") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      response.set_content("picture:" + name, "image/png");
    });
    upstream.start();
    LauncherEnvironment env;
    env.dataDir = temp.file("data");
    env.builtinServer = upstream.origin() + "/";
    // The game folder is only named here, not created; tests that need files in it write them
    // first. The false starts the app outside uninstall mode.
    app = newLauncherApp(temp.file("game"), false, env);
    server = std::make_unique<LocalServer>(buildHandler(app));
    // Port 0 lets the system pick a free port, so the client below has to ask the server for the
    // real one, and can be made only after this call has succeeded.
    ASSERT_TRUE(server->listen(0));
    server->serveInBackground();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void TearDown() override { server->shutdown(std::chrono::milliseconds(2000)); }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. A wrong status is recorded and the body is still parsed.
  Json state() {
    auto response = client->Get("/api/state");
    EXPECT_EQ(response->status, 200);
    return Json::parse(response->body);
  }
  // Sends the body exactly as given, malformed or empty included, and leaves the result unchecked
  // so that the caller can expect a refusal.
  httplib::Result postSettings(const std::string& body) {
    return client->Post("/api/settings", body, "application/json");
  }
};

TEST_F(LocalApiFixture, SnapshotHasItsKeysAndNeverTheSecrets) {
  {
    std::lock_guard lock(app->mu);
    // The token serves two checks: loggedIn must be true while it is set, and its text must appear
    // nowhere in the answer.
    access(app).settings.AuthToken = "secret-token";
  }
  auto response = client->Post("/api/state", "", "application/json");  // any method works
  ASSERT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response->body.back(), '\n');
  EXPECT_EQ(response->body.find("secret-token"), std::string::npos);
  EXPECT_EQ(response->body.find(upstream.origin()), std::string::npos);
  Json snapshot = Json::parse(response->body);
  // Keys are compared as a list in the order of the body, so a key that is added, dropped or moved
  // fails the test, not just a missing one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"launcherVersion", "settings", "loggedIn", "progress", "diskFreeBytes",
                                            "manifest", "launcherUpdate", "hasLauncherUpdate", "news", "serverOnline",
                                            "serverRequireAuth", "pingMs", "uninstallMode", "uninstallRequests",
                                            "gameRunning", "selfUpdateAllowed"}));
  EXPECT_EQ(snapshot["launcherVersion"], "0.9.4.69");
  EXPECT_TRUE(snapshot["loggedIn"]);
  EXPECT_FALSE(snapshot["settings"].contains("authToken"));
  // Values that are not known yet are sent as null under their key instead of being left out; the
  // key list above already requires them to be present.
  EXPECT_TRUE(snapshot["manifest"].is_null());
  EXPECT_TRUE(snapshot["launcherUpdate"].is_null());
  EXPECT_TRUE(snapshot["news"].is_null());
  EXPECT_FALSE(snapshot["hasLauncherUpdate"]);
  EXPECT_GT(snapshot["diskFreeBytes"].get<uint64_t>(), 0u);  // the folder does not exist yet
}

TEST_F(LocalApiFixture, HasLauncherUpdateFollowsTheVersionOrder) {
  for (auto [version, expected] : {std::pair{"0.9.4.69", false}, {"0.9.4.70", true}, {"v0.9.5", true}}) {
    {
      std::lock_guard lock(app->mu);
      // Only the version differs between the cases; the other fields keep the same filler values.
      access(app).launcherUpdate =
          std::make_shared<updater::LauncherRelease>(updater::LauncherRelease{version, 1, "x", "u", ""});
    }
    EXPECT_EQ(state()["hasLauncherUpdate"], expected) << version;
  }
}

// The cases run in order against one app, so each row's expected values include what the earlier
// rows left behind. An unknown channel such as "nightly", or "Release" with a capital, is passed
// over while the rest of the request is applied. A value of the wrong type refuses the whole
// request: the row with autoCheck "yes" also asks for release, yet the channel stays beta.
TEST_F(LocalApiFixture, SettingsRoute) {
  std::string before = access(app).settings.InstallDir;
  struct Case {
    std::string body;
    int status;
    std::string channel;
    int64_t speed;
    // The limit the engine works with, in bytes per second: a setting of 512 gives 512 * 1024 =
    // 524288. A negative setting is stored as sent, but the engine gets 0.
    int64_t liveLimit;
  } cases[] = {
      {R"({"channel":"beta"})", 200, "beta", 0, 0},
      {R"({"channel":"Release"})", 200, "beta", 0, 0},
      {R"({"channel":"nightly","speedLimitKBps":512})", 200, "beta", 512, 524288},
      {R"({"speedLimitKBps":-3})", 200, "beta", -3, 0},
      {R"({"autoCheck":"yes","channel":"release"})", 400, "beta", -3, 0},
      {R"({"speedLimitKBps":1.5})", 400, "beta", -3, 0},
      {"", 400, "beta", -3, 0},
      {"[1]", 400, "beta", -3, 0},
      {"{}", 200, "beta", -3, 0},
      {R"({"CHANNEL":"release","installDir":"   "})", 200, "release", -3, 0},
  };
  for (const auto& c : cases) {
    auto response = postSettings(c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.body;
    // Wrong types, a fraction, an empty body and an array share this one answer.
    if (c.status == 400) {
      EXPECT_EQ(response->body, "{\"error\":\"некорректные настройки\"}\n");
    }
    std::lock_guard lock(app->mu);
    EXPECT_EQ(access(app).settings.Channel, c.channel) << c.body;
    EXPECT_EQ(access(app).settings.SpeedLimitKBps, c.speed) << c.body;
    EXPECT_EQ(app->engine->SpeedLimitBps.load(), c.liveLimit) << c.body;
    // Holds after each row, including the last one, whose blank installDir counts as no change of
    // folder.
    EXPECT_EQ(access(app).settings.InstallDir, before);
  }
  // The file on disk must carry the raw setting of -3, not the 0 that the engine was given.
  auto saved = Json::parse(testing::readFile(temp.file("data/launcher.json")));
  EXPECT_EQ(saved["speedLimitKBps"], -3);
}

TEST_F(LocalApiFixture, InstallDirIsCleanedAndReReadAtOnce) {
  std::string game = temp.file("other");
  // The record and the executable are in place before the folder is chosen, so version 2.0 can be
  // found as soon as the setting changes.
  testing::writeFile(game + "/.dv_installed.json", R"({"version":"2.0"})");
  testing::writeFile(game + "/DV Varer.exe", "x");
  // The folder is sent with spaces around it, a doubled slash, a "." part and a slash at the end.
  // What is stored must be the plain path of "other" with the platform's own separators.
  ASSERT_EQ(postSettings(Json{{"installDir", "  " + temp.path() + "//other/./ "}}.dump())->status, 200);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(access(app).settings.InstallDir, std::filesystem::path(game).make_preferred().string());
  // Read again at once; the re-check it started may already be running.
  EXPECT_TRUE(access(app).progress.State == ProgressState::Ready ||
              access(app).progress.State == ProgressState::Checking)
      << access(app).progress.State;
  EXPECT_EQ(access(app).progress.InstalledVer, "2.0");
}

// A folder that names another place for every working folder, or a file, is refused with the
// reason and changes nothing; a folder still to be made is accepted.
TEST_F(LocalApiFixture, InstallDirThatIsRelativeOrAFileIsRefused) {
  testing::writeFile(temp.file("a-file"), "x");
  const std::string before = access(app).settings.InstallDir;
  struct Case {
    std::string folder;
    // The full expected text. The folder inside it is quoted in its cleaned form, so "  Games/DV
    // Varer " appears without the outer spaces.
    std::string error;
  } cases[] = {
      {"Games", "укажите полный путь к папке установки: «Games» — относительный путь"},
      {"  Games/DV Varer ",
       "укажите полный путь к папке установки: «" + cleanLocalPath("Games/DV Varer") + "» — относительный путь"},
      {temp.file("a-file"),
       "укажите папку установки: «" + cleanLocalPath(temp.file("a-file")) + "» — это файл, а не папка"},
  };
  for (const auto& c : cases) {
    // A valid speed limit travels with each refused folder. If the route applied fields one by one
    // before checking the folder, 77 would show up in the settings.
    auto response = postSettings(Json{{"installDir", c.folder}, {"speedLimitKBps", 77}}.dump());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << c.folder;
    EXPECT_EQ(Json::parse(response->body), (Json{{"error", c.error}})) << c.folder;
    std::lock_guard lock(app->mu);
    EXPECT_EQ(access(app).settings.InstallDir, before);
    EXPECT_EQ(access(app).settings.SpeedLimitKBps, 0) << "nothing of a refused request is applied";
  }
  // None of these three levels exists. A missing folder is accepted, in contrast to the path above
  // that exists as a file.
  const std::string toBeMade = temp.file("not/yet/there");
  EXPECT_EQ(postSettings(Json{{"installDir", toBeMade}}.dump())->status, 200);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(access(app).settings.InstallDir, cleanLocalPath(toBeMade));
}

// No download is running or paused here, so the staging folder goes along with the cache and the
// block maps. The game's own file keep.pak must survive.
TEST_F(LocalApiFixture, CleanCacheRemovesCacheAndStaging) {
  testing::writeFile(temp.file("game/cache/a"), "1");
  testing::writeFile(temp.file("game/.dv_staging/b.dvpart"), "2");
  testing::writeFile(temp.file("game/.dv_blockmaps/c"), "4");
  testing::writeFile(temp.file("game/keep.pak"), "3");
  auto response = client->Post("/api/clean-cache", "{}", "application/json");
  EXPECT_EQ(response->body, "{\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(temp.file("game/cache")));
  EXPECT_FALSE(std::filesystem::exists(temp.file("game/.dv_staging")));
  EXPECT_FALSE(std::filesystem::exists(temp.file("game/.dv_blockmaps")));
  EXPECT_TRUE(std::filesystem::exists(temp.file("game/keep.pak")));
}

// A link at `link` to the folder `target` (relative to the link's folder), made in `base`.
// Windows: by the system's call or, under wine, where that call does nothing, by the Unix ln,
// which wine starts like any program.
bool makeFolderLink(const std::string& base, const std::string& target, const std::string& link) {
#ifdef _WIN32
  std::wstring wideLink = std::filesystem::path(base + "\\" + link).wstring();
  std::wstring wideTarget = std::filesystem::path(target).make_preferred().wstring();
  // The call's result is not looked at, because under wine it says nothing about the link. The
  // check that follows asks whether the link's name exists.
  CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */);
  if (GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // Both names stay relative, since ln is started in the base folder. They are joined without
  // quotes, so neither may contain a space.
  std::wstring line =
      L"ln -s " + std::filesystem::path(target).wstring() + L" " + std::filesystem::path(link).wstring();
  STARTUPINFOW startup{};
  // CreateProcessW requires the structure's own size in cb.
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring folder = std::filesystem::path(base).wstring();
  // The command line is passed as a writable buffer because CreateProcessW may change it in place.
  // Z: is the drive under which wine shows the Unix root.
  if (!CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &info))
    return false;
  // Closing the handles does not end the process; it only gives up this side's hold on it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // Wine cannot wait for a Unix program: the link is looked for until it is there.
  for (int i = 0; i < 100 && GetFileAttributesW(wideLink.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  // Reached once the link has appeared or after 100 waits of 50 ms, about 5 s, so the attributes
  // are asked for one last time.
  return GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code error;
  // The target is stored as given and resolved later from the link's own folder. That folder must
  // already exist, as this call makes no parent folders; a failure lands in error instead of
  // throwing.
  std::filesystem::create_directory_symlink(target, base + "/" + link, error);
  return !error;
#endif
}

// Players move shader caches to another drive with links. Every removal takes a link as a link
// and never empties what it points to; a read-only file goes like any other.
TEST_F(LocalApiFixture, RemovalsNeverReachThroughALink) {
  namespace fs = std::filesystem;
  struct Case {
    const char* how;
    std::function<void()> remove;
    // Names under the game folder that must be gone afterwards. They are looked up with
    // symlink_status, which does not follow links, so a link left behind would be noticed even if
    // its target were missing.
    std::vector<std::string> gone;
  } cases[] = {
      {"clean cache",
       [&] { client->Post("/api/clean-cache", "{}", "application/json"); },
       {"cache", ".dv_staging", ".dv_blockmaps"}},
      {"cancel", [&] { app->cancelDownload(); }, {".dv_staging"}},
      {"uninstall",
       [&] { client->Post("/api/uninstall", "{}", "application/json"); },
       {"cache", ".dv_staging", ".dv_blockmaps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The distance from the start of the array is the case's index, so the link targets are
    // elsewhere-0, elsewhere-1 and elsewhere-2 and no case sees another's files.
    const std::string elsewhere = "elsewhere-" + std::to_string(&c - cases);
    testing::writeFile(temp.file(elsewhere + "/shaders/a.bin"), "shader");
    testing::writeFile(temp.file(elsewhere + "/downloads/b.dvpart"), "part");
    const std::string readOnly = temp.file("game/.dv_staging/data/read-only.dvpart");
    // Written before the links are made, since this also brings the game and staging folders into
    // being, and the links need them.
    testing::writeFile(readOnly, "part");
    // Windows refuses to delete a file while it is marked read-only, so a removal has to deal with
    // the mark first.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Targets count from the link's folder: one step up from game for the cache link, two steps up
    // from game/.dv_staging for the next one.
    ASSERT_TRUE(makeFolderLink(temp.path(), "../" + elsewhere + "/shaders", "game/cache"));
    ASSERT_TRUE(makeFolderLink(temp.path(), "../../" + elsewhere + "/downloads", "game/.dv_staging/linked"));
    testing::writeFile(temp.file("game/.dv_blockmaps/map"), "map");

    c.remove();
    // These two files are reachable through the links as well. A removal that walked into a link
    // would have deleted them.
    EXPECT_EQ(testing::readFile(temp.file(elsewhere + "/shaders/a.bin")), "shader");
    EXPECT_EQ(testing::readFile(temp.file(elsewhere + "/downloads/b.dvpart")), "part");
    EXPECT_FALSE(fs::exists(readOnly));
#ifndef _WIN32
    // Wine cannot remove a Unix link to a folder (its RemoveDirectoryW finds it not empty);
    // Windows removes links and junctions so (the list of checks by hand in docs/windows.md).
    for (const auto& name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(temp.file("game/" + name)))) << name;
#endif
    (void)platform::removePath(temp.file("game/cache"));
    (void)platform::removeTree(temp.file("game/.dv_staging"));
  }
}

// With both switches off the route makes both shortcuts, as if both were on. With just one on, it
// makes that one and leaves the other out.
TEST_F(LocalApiFixture, ShortcutsRouteTreatsBothOffAsBothOn) {
  // The expected places come from HOME and XDG_DATA_HOME, so both variables must be set when the
  // test runs.
  std::string home = platform::getEnv("HOME");
  std::string desktopFile = home + "/Desktop/DV Varer.desktop";
  std::string menuFolder = platform::getEnv("XDG_DATA_HOME") + "/applications/DV Varer";
  struct Case {
    bool desktop, startMenu, desktopMade, menuMade;
  } cases[] = {
      {false, false, true, true},
      {true, false, true, false},
      {false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "desktop " << c.desktop << " menu " << c.startMenu);
    // Clears what the previous case made, so that a shortcut found below can only come from this
    // case's request.
    std::filesystem::remove(desktopFile);
    std::filesystem::remove_all(menuFolder);
    ASSERT_EQ(postSettings(R"({"desktopShortcut":)" + std::string(c.desktop ? "true" : "false") +
                           R"(,"startShortcut":)" + (c.startMenu ? "true" : "false") + "}")
                  ->status,
              200);
    auto response = client->Post("/api/shortcuts", "{}", "application/json");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{\"ok\":true}\n");
    EXPECT_EQ(std::filesystem::exists(desktopFile), c.desktopMade);
    EXPECT_EQ(std::filesystem::exists(menuFolder + "/Удалить DV Varer.desktop"), c.menuMade);
    auto settings = state()["settings"];
    EXPECT_EQ(settings["desktopShortcut"], c.desktop);  // the stored switches stay as they were
    EXPECT_EQ(settings["startShortcut"], c.startMenu);
  }
  // A failure answers 500 with its text.
  std::filesystem::remove_all(menuFolder);
  // A plain file takes the menu folder's name, so nothing can be made inside it. The last case
  // left startShortcut on and desktopShortcut off, so this request does ask for the menu entry.
  testing::writeFile(menuFolder, "a file where the menu folder goes");
  auto response = client->Post("/api/shortcuts", "{}", "application/json");
  EXPECT_EQ(response->status, 500);
  // The answer carries the system's own wording for the failure, not a general message.
  EXPECT_NE(Json::parse(response->body)["error"].get<std::string>().find("Not a directory"), std::string::npos)
      << response->body;
  // This path comes from the environment and not from the fixture's temporary folder, so the test
  // removes it itself.
  std::filesystem::remove(menuFolder);
}

TEST_F(LocalApiFixture, UninstallRouteReadsKeepProfileAndLeavesUninstallMode) {
  struct Case {
    std::string body;
    // Only a real true keeps the profile, and the key is matched in any letter case. An empty
    // body, a missing key or the text "yes" still uninstalls and still answers 200, with the
    // profile removed.
    bool profileKept;
  } cases[] = {
      {"", false},
      {"{}", false},
      {R"({"keepProfile":true})", true},
      {R"({"KeepProfile":true})", true},
      {R"({"keepProfile":"yes"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The previous case removed the game, so the install is written afresh for each body.
    testing::writeFile(temp.file("game/.dv_installed.json"), R"({"version":"2.0"})");
    testing::writeFile(temp.file("game/DV Varer.exe"), "x");
    testing::writeFile(temp.file("game/profile.json"), "{}");
    {
      std::lock_guard lock(app->mu);
      access(app).uninstallMode = true;
      // Makes the app read the new files while the lock is held. The assertion after it ensures
      // that the empty version checked later is a real change.
      app->refreshLocalInstalledStateLocked();
      ASSERT_EQ(access(app).progress.InstalledVer, "2.0");
    }
    auto response = client->Post("/api/uninstall", c.body, "application/json");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{\"ok\":true}\n");
    EXPECT_FALSE(std::filesystem::exists(temp.file("game/DV Varer.exe")));
    EXPECT_EQ(std::filesystem::exists(temp.file("game/profile.json")), c.profileKept);
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(access(app).uninstallMode);
    EXPECT_EQ(access(app).progress.InstalledVer, "");
    // The chosen folder stays in the settings after the uninstall.
    EXPECT_EQ(access(app).settings.InstallDir, temp.file("game"));
  }
}

// The uninstall entry's handover names its folder; only a full path names the same place for the
// launcher as for the process that asks, so anything else is refused and nothing is removed.
TEST_F(LocalApiFixture, QuietUninstallRouteTakesOnlyAFullFolderPath) {
  struct Case {
    // A body without installDir is treated as an empty folder name, hence the empty quotes in the
    // second text. A value of the wrong type gets a message of its own.
    std::string body, error;
  } cases[] = {
      {R"({"installDir":"DV Varer"})", "укажите полный путь к папке установки: «DV Varer» — относительный путь"},
      {"{}", "укажите полный путь к папке установки: «» — относительный путь"},
      {R"({"installDir":7})",
       "неверный запрос удаления: json: cannot unmarshal number 7 into Go struct field "
       "quietUninstallRequest.installDir of type string"},
  };
  // Written once for the three cases, since no refused request may remove it.
  testing::writeFile(temp.file("game/DV Varer.exe"), "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = client->Post("/api/quiet-uninstall", c.body, "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(Json::parse(response->body).value("error", ""), c.error);
    EXPECT_TRUE(std::filesystem::exists(temp.file("game/DV Varer.exe")));
  }
}

TEST_F(LocalApiFixture, NewsPictureProxy) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"/api/news-img/hero.png", 200, "picture:hero.png", "image/png"},
      {"/api/news-img/img/sub/hero.png", 200, "picture:hero.png", "image/png"},
      {"/api/news-img/..%5C..%5Csecret%5Cpasswd", 200, "picture:passwd", "image/png"},
      {"/api/news-img/C:pic.jpg", 200, "picture:pic.jpg", "image/png"},
      {"/api/news-img/", 200, "picture:.", "image/png"},
      {"/api/news-img/broken.jpg", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto response = client->Get(c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
    EXPECT_EQ(response->get_header_value("Content-Type"), c.contentType) << c.path;
    // The one-hour caching header is checked on delivered pictures only.
    if (c.status == 200) {
      EXPECT_EQ(response->get_header_value("Cache-Control"), "public, max-age=3600");
    }
  }
}

TEST_F(LocalApiFixture, NewsPictureOfAnUnreachableServerIs404) {
  // With the upstream server stopped, the launcher's request fails; the page sees the same 404 as
  // for a picture the server could not deliver.
  upstream.server.stop();
  auto response = client->Get("/api/news-img/a.png");
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");
}

// The picture request upstream belongs to the page's request: when the page goes away while
// the server has not answered yet, the upstream connection is dropped too.
TEST_F(LocalApiFixture, NewsPictureRequestEndsWhenThePageGoesAway) {
  using namespace dv::testing;
  // An update server that never answers and notes when the launcher hangs up.
  Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 again: getsockname below replaces it in address with the port the system chose.
  sockaddr_in address = loopbackAddress(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Atomic because the thread sets it while the test polls it. hungUp can be a plain value, as it
  // is read only after the join.
  std::atomic<bool> asked{false};
  std::chrono::steady_clock::time_point hungUp{};
  std::thread silent([&] {
    Socket connection = ::accept(listener, nullptr, nullptr);
    // Shutting down or closing the listener makes a waiting accept fail, so the thread ends
    // without ever setting hungUp.
    if (connection == kNoSocket) return;
    asked = true;
    // Reads the request, then waits (at most 7 s of silence) for the end of the connection.
    setTimeouts(connection, 7);
    char buffer[4096];
    // Ends at 0 when the launcher closes the connection, or at an error such as the 7 s timeout. A
    // timeout also sets hungUp, but far too late for the 2 s limit checked at the end.
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    hungUp = std::chrono::steady_clock::now();
    closeSocket(connection);
  });
  {
    std::lock_guard lock(app->mu);
    // Points the app at the silent server for this test in place of the fixture's upstream. The
    // port is kept in network byte order, hence ntohs.
    access(app).settings.ServerURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // A raw socket plays the page, so that the test can hang up in the middle of a request.
  Socket page = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in launcher = loopbackAddress(server->port());
  bool connected = ::connect(page, reinterpret_cast<sockaddr*>(&launcher), sizeof launcher) == 0;
  std::string request =
      "GET /api/news-img/a.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  bool sent = connected && ::send(page, request.data(), static_cast<int>(request.size()), kSendFlags) ==
                               static_cast<int>(request.size());
  // Waits up to 300 * 10 ms = 3 s for the launcher's request to arrive. Closing the page earlier
  // would not show that a pending upstream request is dropped.
  for (int i = 0; sent && i < 300 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the close, so the measured delay cannot leave out part of the hang-up.
  auto left = std::chrono::steady_clock::now();
  closeSocket(page);
  // Closing the listener lets an accept that still waits go.
  if (!asked) ::shutdown(listener, kShutBoth);
  closeSocket(listener);
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  silent.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(asked);
  ASSERT_NE(hungUp, std::chrono::steady_clock::time_point{}) << "the upstream request outlived the page";
  EXPECT_LT(hungUp - left, std::chrono::seconds(2));
}

TEST_F(LocalApiFixture, PageFilesAndUnknownPaths) {
  auto page = client->Get("/");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(client->Get("/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The last path lies below a known route; it must not be answered as /api/install.
  for (const char* path : {"/api/unknown", "/nothing.txt", "/api/install/x"}) {
    auto response = client->Get(path);
    EXPECT_EQ(response->status, 404) << path;
    EXPECT_EQ(response->body, "404 page not found\n");
  }
}

TEST_F(LocalApiFixture, GuardsRefuseForeignHostsAndCrossSiteRequests) {
  std::string own = "http://127.0.0.1:" + std::to_string(server->port());
  std::string port = std::to_string(server->port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + port}}, 421},
      {{{"Host", "127.0.0.1.evil.example:" + port}}, 421},
      {{{"Host", "127.0.0.1:1"}}, 421},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const auto& c : cases) {
    // An empty settings object is a valid request that changes nothing, so the status depends on
    // the headers alone.
    auto response = client->Post("/api/settings", c.headers, "{}", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.headers.begin()->second;
    if (c.status != 200) {
      EXPECT_TRUE(Json::parse(response->body).contains("error"));
    }
  }
}

TEST_F(LocalApiFixture, ABlockedConnectionDoesNotStarveThePolling) {
  // A route waiting on the update server holds its own connection's thread only.
  std::thread slow([&] {
    // The thread has a client of its own, since one httplib client handles its requests one after
    // another and would hold up the polling by itself.
    httplib::Client c("127.0.0.1", server->port());
    EXPECT_EQ(c.Get("/api/news-img/slow.png")->status, 200);
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client->Get("/api/state")->status, 200);
  slow.join();
}

}  // namespace
}  // namespace dv::launcher
