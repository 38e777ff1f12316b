// Browser tests of the launcher page against a running dvlauncher, on node:test.
// Usage: DV_UI_ADDRESS=http://127.0.0.1:<port>/ node --test page.test.mjs (run.sh does it)
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { GAME_FILES, NEWS_PICTURE, NEWS_TITLES, picture } from "./fixtures.mjs";
import {
  GB,
  MB,
  Session,
  WORK,
  assert,
  assertEqual,
  ensureDir,
  expectText,
  expectToast,
  isHidden,
  launchBrowser,
  launcherState,
  pageTest,
  snapshot,
  startLauncherAgain,
  textOf,
  toasts,
  waitUntil,
} from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshotDir = path.join(here, "screenshots");
// Folders the tests point the real launcher at: inside run.sh's throw-away world.
const SCRATCH = WORK ? path.join(WORK, "scratch") : "/tmp/dv-ui-test";
const INSTALL_DIR = path.join(WORK || "/tmp/dv-ui-test", "Games", "DV Varer");
const test = pageTest;

// ---------- redraw ----------

test("formatters, as the figures and metrics show them", async (s) => {
  const page = await s.open({ state: snapshot() });
  const downloading = (progress) => snapshot({ progress: { state: "downloading", percent: 10, ...progress } });
  const cases = [
    // fmtBytes through the client size
    { snap: snapshot({ manifest: { version: "1.0", totalBytes: 500 } }), sel: "#statSize", want: "1 КБ" },
    { snap: snapshot({ manifest: { version: "1.0", totalBytes: 1536 } }), sel: "#statSize", want: "2 КБ" },
    { snap: snapshot({ manifest: { version: "1.0", totalBytes: MB } }), sel: "#statSize", want: "1.0 МБ" },
    { snap: snapshot({ manifest: { version: "1.0", totalBytes: 1.5 * GB } }), sel: "#statSize", want: "1.50 ГБ" },
    { snap: snapshot({ manifest: null }), sel: "#statSize", want: "—" },
    { snap: snapshot({ manifest: { version: "1.0", totalBytes: 0 } }), sel: "#statSize", want: "0 МБ" },
    // fmtBytes of zero, fmtSpeed and fmtETA through the download metrics
    { snap: downloading({ bytesDone: 0, bytesTotal: 2 * MB }), sel: "#progMetrics", want: "0 МБ / 2.0 МБ" },
    { snap: downloading({ bytesDone: MB, bytesTotal: 2 * MB, speedBps: 300, etaSec: 59 }), sel: "#progMetrics", want: "1.0 МБ / 2.0 МБ · 0 КБ/с · ~59 с" },
    { snap: downloading({ speedBps: MB, etaSec: 60 }), sel: "#progMetrics", want: "1.0 МБ/с · ~1 мин 0 с" },
    { snap: downloading({ etaSec: 3725 }), sel: "#progMetrics", want: "~62 мин 5 с" },
    { snap: downloading({ etaSec: 119 }), sel: "#progMetrics", want: "~1 мин 59 с" },
    { snap: downloading({ speedBps: 1536 * 1024 }), sel: "#progMetrics", want: "1.5 МБ/с" },
    { snap: downloading({}), sel: "#progMetrics", want: "" },
    { snap: snapshot({ progress: { state: "self_updating", bytesDone: 512, bytesTotal: 4096 } }), sel: "#progMetrics", want: "1 КБ / 4 КБ" },
    // paused: where the download stopped, without speed or time left
    { snap: snapshot({ progress: { state: "paused", percent: 34.4, bytesDone: 4 * MB, bytesTotal: 12 * MB, speedBps: 0, etaSec: 0 } }), sel: "#progMetrics", want: "4.0 МБ / 12.0 МБ · 34%" },
    { snap: snapshot({ progress: { state: "paused", percent: 0 } }), sel: "#progMetrics", want: "0%" },
    // free space
    { snap: snapshot({ diskFreeBytes: 80 * GB }), sel: "#diskFreeLabel", want: "Свободно: 80.00 ГБ" },
    { snap: snapshot({ diskFreeBytes: 0 }), sel: "#diskFreeLabel", want: "Свободно: —" },
  ];
  for (const c of cases) {
    s.state = c.snap;
    await expectText(page, c.sel, c.want);
  }
});

test("main action button, download buttons and bar follow the progress state", async (s) => {
  const page = await s.open({ state: snapshot() });
  // state, caption, enabled, playing, download group shown, pause shown, bar classes
  const rows = [
    ["checking", "ПРОВЕРКА...", false, false, false, false, ""],
    ["auth_required", "ВОЙТИ (ЗБТ)", true, false, false, false, ""],
    ["not_installed", "УСТАНОВИТЬ", true, false, false, false, ""],
    ["update_available", "ОБНОВИТЬ", true, false, false, false, ""],
    ["downloading", "ЗАГРУЗКА 43%", false, false, true, true, ""],
    ["verifying", "ПРОВЕРКА SHA-256", false, false, true, false, ""],
    ["applying", "УСТАНОВКА...", false, false, false, false, ""],
    ["self_updating", "ОБНОВЛЕНИЕ...", false, false, false, false, ""],
    ["paused", "ПРОДОЛЖИТЬ", true, false, true, false, "paused"],
    ["running", "В ИГРЕ", false, true, false, false, "ready"],
    ["ready", "ИГРАТЬ", true, false, false, false, "ready"],
    ["error", "ПОВТОРИТЬ", true, false, false, false, ""],
    ["idle", "ПРОВЕРКА...", false, false, false, false, ""],
    ["something_new", "ПРОВЕРКА...", false, false, false, false, ""],
  ];
  for (const [state, caption, enabled, playing, group, pause, barClass] of rows) {
    s.state = snapshot({ progress: { state, percent: 42.6 } });
    await expectText(page, "#ctaLabel", caption);
    const got = await page.evaluate(() => ({
      enabled: !document.getElementById("primaryCta").disabled,
      playing: document.getElementById("primaryCta").classList.contains("playing"),
      group: !document.getElementById("dlMiniBtns").classList.contains("hidden"),
      pause: !document.getElementById("btnPause").classList.contains("hidden"),
      cancel: !document.getElementById("btnCancel").classList.contains("hidden"),
      bar: ["ready", "paused"].filter((c) => document.getElementById("progFill").classList.contains(c)).join(" "),
    }));
    assertEqual(got, { enabled, playing, group, pause, cancel: true, bar: barClass }, `state ${state}`);
  }
});

test("bar width, percentages and metrics at the edges", async (s) => {
  const page = await s.open({ state: snapshot() });
  const width = () => page.$eval("#progFill", (e) => parseFloat(e.style.width));

  s.state = snapshot({ progress: { state: "downloading", percent: 120 } });
  await expectText(page, "#ctaLabel", "ЗАГРУЗКА 100%");
  assertEqual(await width(), 100, "bar over 100");

  s.state = snapshot({ progress: { state: "downloading", percent: -5 } });
  await expectText(page, "#ctaLabel", "ЗАГРУЗКА 0%");
  assertEqual(await width(), 0, "bar below 0");

  s.state = snapshot({ progress: { state: "ready", percent: 30 } });
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  assertEqual(await width(), 100, "bar when ready");

  s.state = snapshot({ progress: { state: "verifying", percent: 42.5, filesTotal: 10 } });
  await expectText(page, "#progMetrics", "43%");
  assertEqual(await width(), 42.5, "bar while verifying");
  s.state = snapshot({ progress: { state: "verifying", percent: 42.5, filesTotal: 0 } });
  await expectText(page, "#progMetrics", "");

  s.state = snapshot({ progress: { state: "update_available" }, manifest: { version: "1.1", downloadBytes: 1.5 * MB } });
  await expectText(page, "#progMetrics", "Дельта: 1.5 МБ");
  s.state = snapshot({ progress: { state: "not_installed" }, manifest: { version: "1.1", downloadBytes: 1.5 * MB } });
  await expectText(page, "#progMetrics", "");

  s.state = snapshot({ progress: { state: "ready", phase: "" } });
  await expectText(page, "#progPhase", "Готово");
});

test("header, figures, callouts and error line", async (s) => {
  const page = await s.open({ state: snapshot() });
  const dot = () => page.$eval("#serverDot", (e) => [...e.classList].filter((c) => c !== "server-dot").join(" "));

  s.state = snapshot({ serverOnline: true, pingMs: 42 });
  await expectText(page, "#serverStatusText", "Сервер онлайн · 42 мс");
  assertEqual(await dot(), "online", "dot online");
  await expectText(page, "#launcherVerBadge", "v0.9.4.69");

  s.state = snapshot({ serverOnline: false, launcherVersion: "" });
  await expectText(page, "#serverStatusText", "Сервер оффлайн");
  assertEqual(await dot(), "offline", "dot offline");
  await expectText(page, "#launcherVerBadge", "v1.0.0");

  // account button: signed in, signed in with an empty name, loggedIn without a user
  const account = async (snap, ava, name, badge) => {
    s.state = snap;
    await expectText(page, "#acctName", name);
    assertEqual([await textOf(page, "#acctAva"), await textOf(page, "#acctBadge")], [ava, badge], `account ${name}`);
  };
  await account(snapshot({ loggedIn: true, settings: { authUser: { username: "ivan", badge: "Ветеран" } } }), "I", "ivan", "Ветеран");
  await account(snapshot({ loggedIn: true, settings: { authUser: { username: "", badge: "" } } }), "K", "", "ЗБТ 2027");
  await account(snapshot({ loggedIn: true }), "?", "Войти в аккаунт", "Drevanta ID");
  await account(snapshot({ loggedIn: false, settings: { authUser: { username: "ivan" } } }), "?", "Войти в аккаунт", "Drevanta ID");

  s.state = snapshot({ settings: { channel: "beta" } });
  await expectText(page, "#channelBadge", "БЕТА-КАНАЛ");
  s.state = snapshot({ settings: { channel: "release" } });
  await expectText(page, "#channelBadge", "ОСНОВНОЙ КЛИЕНТ");

  // figures
  s.state = snapshot({ progress: { installedVersion: "1.2.0", availableVersion: "1.3.0" }, manifest: null });
  await expectText(page, "#statInstalled", "v1.2.0");
  await expectText(page, "#statAvailable", "v1.3.0");
  s.state = snapshot({ progress: { availableVersion: "1.3.0" }, manifest: { version: "1.4.0", totalBytes: 3 * GB } });
  await expectText(page, "#statAvailable", "v1.4.0");
  await expectText(page, "#statInstalled", "Не установлена");
  s.state = snapshot({ progress: { availableVersion: "" } });
  await expectText(page, "#statAvailable", "—");

  // sign-in callout: online, demanded, signed out
  const callout = [
    [{ serverOnline: true, serverRequireAuth: true, loggedIn: false }, true],
    [{ serverOnline: false, serverRequireAuth: true, loggedIn: false }, false],
    [{ serverOnline: true, serverRequireAuth: false, loggedIn: false }, false],
    [{ serverOnline: true, serverRequireAuth: true, loggedIn: true }, false],
  ];
  for (const [fields, shown] of callout) {
    s.state = snapshot(fields);
    await waitUntil(page, (want) => document.getElementById("betaBanner").classList.contains("hidden") === !want, shown, `callout ${JSON.stringify(fields)}`);
  }

  // self-update banner: version from the snapshot, else from the manifest; hidden while self-updating
  s.state = snapshot({ hasLauncherUpdate: true, launcherUpdate: { version: "0.9.5" } });
  await expectText(page, "#selfUpdText", "Доступна новая версия DV Rodu Vudivi v0.9.5");
  assert(!(await isHidden(page, "#selfUpdBanner")), "banner shown");
  s.state = snapshot({ manifest: { version: "1", hasLauncherUpdate: true, launcherUpdate: { version: "0.9.6" } } });
  await expectText(page, "#selfUpdText", "Доступна новая версия DV Rodu Vudivi v0.9.6");
  s.state = snapshot({ hasLauncherUpdate: true, launcherUpdate: { version: "0.9.7" }, progress: { state: "self_updating" } });
  await waitUntil(page, () => document.getElementById("selfUpdBanner").classList.contains("hidden"), null, "banner hidden while self-updating");
  assertEqual(await textOf(page, "#selfUpdText"), "Доступна новая версия DV Rodu Vudivi v0.9.6", "banner text kept while hidden");

  // error line: text and tooltip, hidden and cleared without an error
  const longError = "Ошибка установки: " + "очень длинное сообщение ".repeat(20);
  s.state = snapshot({ progress: { state: "error", phase: "Ошибка установки", error: longError } });
  await expectText(page, "#progErr", longError);
  assert(!(await isHidden(page, "#progErr")), "error line shown");
  assertEqual(await page.$eval("#progErr", (e) => e.title), longError, "error tooltip");
  // an advice wraps to be read whole; one longer than two lines keeps to them
  assert(await page.$eval("#progErr", (e) => e.scrollHeight > e.clientHeight && getComputedStyle(e).webkitLineClamp === "2"), "long error kept to two lines");
  s.state = snapshot({ progress: { state: "ready" } });
  await waitUntil(page, () => document.getElementById("progErr").classList.contains("hidden"), null, "error line hidden");
  assertEqual(await page.$eval("#progErr", (e) => e.title), "", "error tooltip cleared");
});

test("initial contents before the first snapshot; clicks then do nothing", async (s) => {
  const page = await s.open({ state: "hang" });
  const expected = {
    launcherVerBadge: "v1.0.0",
    serverStatusText: "Проверка...",
    acctAva: "?",
    acctName: "Войти в аккаунт",
    acctBadge: "Закрытый тест",
    channelBadge: "ОСНОВНОЙ КЛИЕНТ",
    statInstalled: "Не установлена",
    statAvailable: "—",
    statSize: "—",
    installPathLabel: "D:\\Games\\DV Varer",
    diskFreeLabel: "Свободно на диске: —",
    progPhase: "Подключение...",
    progMetrics: "",
    ctaLabel: "ПРОВЕРКА...",
    newsGrid: "",
    selfUpdText: "Доступна новая версия DV Rodu Vudivi",
  };
  const got = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])), Object.keys(expected));
  assertEqual(got, expected, "initial texts");
  const leaked = await page.evaluate(() => ["api", "state", "pollState", "renderState", "renderNews", "toast", "fmtBytes", "fmtSpeed", "fmtETA", "FALLBACK_NEWS", "newsCache"].filter((k) => k in window));
  assertEqual(leaked, [], "the controller declares nothing globally");
  const hidden = ["selfUpdBanner", "betaBanner", "dlMiniBtns", "gameMenuPopover", "progErr", "authModal", "settingsModal", "newsModal", "uninstallModal", "loginErr", "nmHeroWrap"];
  for (const id of hidden) assert(await isHidden(page, "#" + id), `${id} hidden at first`);
  assertEqual(await page.$eval("#serverDot", (e) => getComputedStyle(e).backgroundColor), "rgb(100, 116, 139)", "grey dot");
  assertEqual(await page.$eval("#progFill", (e) => e.getBoundingClientRect().width), 0, "empty bar");
  await page.click("#railSettings");
  await page.waitForTimeout(200);
  assert(await isHidden(page, "#settingsModal"), "settings do not open before the first snapshot");
  assert(await page.$eval("#primaryCta", (e) => e.disabled), "main button disabled before the first snapshot");
});

// ---------- news ----------

test("news: built-in cards when the feed is empty", async (s) => {
  const page = await s.open({ state: snapshot({ news: null }) });
  await waitUntil(page, () => document.querySelectorAll("#newsGrid .news-card").length === 3, null, "three cards");
  const cards = await page.$$eval("#newsGrid .news-card", (list) =>
    list.map((c) => ({
      badge: c.querySelector(".nc-badge").textContent,
      date: c.querySelector(".nc-date").textContent,
      title: c.querySelector(".nc-title").textContent,
      sub: c.querySelector(".nc-sub").textContent,
      bg: c.querySelector(".news-card-bg").style.backgroundImage,
    })),
  );
  for (const card of cards) {
    assert(card.badge && card.title && card.sub, "built-in card has badge, title and subtitle: " + JSON.stringify(card));
    assertEqual(card.date, "2027", "built-in card date");
    assertEqual(card.bg, 'url("hero.jpg")', "built-in card picture");
  }
  await page.click("#newsGrid .news-card >> nth=0");
  assert(!(await isHidden(page, "#newsModal")), "reader opened");
  assert(await isHidden(page, "#nmHeroWrap"), "no picture in the reader for a built-in item");
  assertEqual(await textOf(page, "#nmTitle"), cards[0].title, "reader title");
  assert((await textOf(page, "#nmBody")).length > cards[0].sub.length, "reader shows the body");
});

test("news: a feed of five shows the first three; texts stay texts; pictures go through the local route", async (s) => {
  const item = (n, extra = {}) => ({ id: "n" + n, title: "Новость " + n, subtitle: "Подзаголовок " + n, category: "ПАТЧ", badge: "", date: "01.0" + n + ".2027", image: "", body: "", ...extra });
  const feed = [
    item(1, { image: "img/2027/cover one.jpg", body: "Строка один\nСтрока два", badge: "ГОРЯЧЕЕ" }),
    item(2, { title: '<img src=x onerror="window.__pwned=1">', category: "", badge: "" }),
    item(3, { subtitle: "Очень длинный подзаголовок, ".repeat(12), category: "" }),
    item(4),
    item(5),
  ];
  // every picture the page asks for exists, so none falls back to the hero picture
  const pictures = (page) => page.route("**/api/news-img/**", (r) => r.fulfill({ status: 200, contentType: "image/png", body: picture() }));
  const page = await s.open({ state: snapshot({ news: feed }), setup: pictures });
  await waitUntil(page, () => document.querySelectorAll("#newsGrid .news-card").length === 3 && document.querySelector(".nc-title").textContent === "Новость 1", null, "feed cards");
  const cards = await page.$$eval("#newsGrid .news-card", (list) =>
    list.map((c) => [c.querySelector(".nc-badge").textContent, c.querySelector(".nc-title").textContent, c.querySelector(".news-card-bg").style.backgroundImage]),
  );
  assertEqual(cards, [
    ["ГОРЯЧЕЕ", "Новость 1", 'url("/api/news-img/cover%20one.jpg")'],
    ["НОВОСТЬ", '<img src=x onerror="window.__pwned=1">', 'url("hero.jpg")'],
    ["НОВОСТЬ", "Новость 3", 'url("hero.jpg")'],
  ], "cards in feed order");
  assertEqual(await page.$$eval("#newsGrid img", (l) => l.length), 0, "markup in a title is not parsed");
  assert(await page.$eval(".news-card:nth-child(3) .nc-sub", (e) => e.scrollHeight > e.clientHeight + 2), "a long subtitle is clamped");

  // the same ids and pictures with new texts keep the cards; a new picture rebuilds them
  const first = await page.$(".news-card");
  await page.evaluate(() => { document.querySelector(".news-card").dataset.mark = "kept"; });
  s.state = snapshot({ news: feed.map((x) => ({ ...x, title: x.title + " (изм.)" })) });
  await page.waitForTimeout(800);
  assertEqual(await page.$eval(".news-card", (e) => [e.dataset.mark, e.querySelector(".nc-title").textContent]), ["kept", "Новость 1"], "texts-only change keeps the cards");
  s.state = snapshot({ news: [{ ...feed[0], image: "other.png" }, ...feed.slice(1)] });
  await waitUntil(page, () => !document.querySelector(".news-card").dataset.mark, null, "cards rebuilt for a new picture");
  await first.dispose();

  // reader: category, date, body with line breaks and the picture through the local route
  s.state = snapshot({ news: feed });
  await waitUntil(page, () => document.querySelector(".news-card-bg").style.backgroundImage.includes("cover%20one"), null, "first feed again");
  await page.click(".news-card >> nth=0");
  assertEqual(await textOf(page, "#nmCategory"), "ПАТЧ", "reader kicker");
  assertEqual(await textOf(page, "#nmDate"), "01.01.2027", "reader date");
  assertEqual(await page.$eval("#nmBody", (e) => e.innerText), "Строка один\nСтрока два", "reader keeps line breaks");
  assert(!(await isHidden(page, "#nmHeroWrap")), "picture frame shown");
  assert((await page.$eval("#nmImg", (e) => e.getAttribute("src"))) === "/api/news-img/cover%20one.jpg", "reader picture address");
  await page.click("#newsModal [data-close]");
  await page.click(".news-card >> nth=2");
  assertEqual(await textOf(page, "#nmCategory"), "НОВОСТИ DV VARER", "reader kicker fallback");
  assert((await textOf(page, "#nmBody")).startsWith("Очень длинный"), "reader falls back to the subtitle");
  assert(await isHidden(page, "#nmHeroWrap"), "no picture frame without a picture");
  assert(!(await page.evaluate(() => window.__pwned)), "no script ran from the feed");
});

// ---------- settings ----------

test("settings dialog fills from, and saves to, the real launcher", async (s) => {
  const page = await s.open();
  await waitUntil(page, () => document.getElementById("ctaLabel").textContent !== "ПРОВЕРКА..." || document.getElementById("progPhase").textContent !== "Подключение...", null, "first snapshot");
  const server = await page.evaluate(() => fetch("/api/state").then((r) => r.json()));
  await page.click("#railSettings");
  const fields = () =>
    page.evaluate(() => ({
      channel: document.getElementById("setChannel").value,
      speed: document.getElementById("setSpeed").value,
      speedIndex: document.getElementById("setSpeed").selectedIndex,
      dir: document.getElementById("setInstallDir").value,
      desktop: document.getElementById("setDesktopSC").checked,
      start: document.getElementById("setStartSC").checked,
      autoCheck: document.getElementById("setAutoCheck").checked,
      autoUpdate: document.getElementById("setAutoUpdateGame").checked,
    }));
  const st = server.settings;
  assertEqual(await fields(), {
    channel: st.channel, speed: String(st.speedLimitKBps), speedIndex: 0, dir: st.installDir,
    desktop: st.desktopShortcut, start: st.startShortcut, autoCheck: st.autoCheck, autoUpdate: st.autoUpdateGame,
  }, "fields filled from the snapshot");

  // polls leave an open dialog alone
  await page.fill("#setInstallDir", "  " + SCRATCH + "/Игры  ");
  await page.waitForTimeout(800);
  assertEqual((await fields()).dir, "  " + SCRATCH + "/Игры  ", "typing survives polls");

  await page.selectOption("#setChannel", "beta");
  await page.selectOption("#setSpeed", "5120");
  await page.uncheck("#setDesktopSC");
  await page.uncheck("#setAutoUpdateGame");
  await page.click("#btnSaveSettings");
  await expectToast(page, "Настройки сохранены", false);
  assert(await isHidden(page, "#settingsModal"), "dialog closed after saving");
  const saved = (await page.evaluate(() => fetch("/api/state").then((r) => r.json()))).settings;
  assertEqual(
    [saved.channel, saved.speedLimitKBps, saved.installDir, saved.desktopShortcut, saved.startShortcut, saved.autoUpdateGame],
    ["beta", 5120, SCRATCH + "/Игры", false, true, false],
    "saved settings",
  );
  await expectText(page, "#channelBadge", "БЕТА-КАНАЛ");

  // a stored speed that is none of the choices shows no choice, and saving sends 0
  await page.evaluate(() => fetch("/api/settings", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"speedLimitKBps":777}' }));
  await page.waitForTimeout(500);
  await page.click("#railSettings");
  const odd = await fields();
  assertEqual([odd.speed, odd.speedIndex], ["", -1], "no speed choice for 777");
  await page.click("#btnSaveSettings");
  await expectToast(page, "Настройки сохранены", false);
  const after = (await page.evaluate(() => fetch("/api/state").then((r) => r.json()))).settings;
  assertEqual(after.speedLimitKBps, 0, "unlisted speed saved as 0");
});

test("settings dialog: missing autoUpdateGame ticks the box; a refused save keeps it open", async (s) => {
  const snap = snapshot({ settings: { channel: "", speedLimitKBps: undefined } });
  delete snap.settings.autoUpdateGame;
  delete snap.settings.speedLimitKBps;
  const page = await s.open({ state: snap });
  await s.stub("/api/settings", 400, { error: "некорректные настройки" });
  await expectText(page, "#progPhase", "Игра не установлена");
  await page.click("#railSettings");
  assertEqual(
    await page.evaluate(() => [document.getElementById("setAutoUpdateGame").checked, document.getElementById("setChannel").value, document.getElementById("setSpeed").value]),
    [true, "release", "0"],
    "defaults for missing settings",
  );
  await page.click("#btnSaveSettings");
  await expectToast(page, "некорректные настройки", true);
  assert(!(await isHidden(page, "#settingsModal")), "dialog stays open after a refusal");
  const sent = JSON.parse(s.requestsTo("/api/settings")[0].body);
  assertEqual(Object.keys(sent).sort(), ["autoCheck", "autoUpdateGame", "channel", "desktopShortcut", "installDir", "speedLimitKBps", "startShortcut"], "all seven keys sent");
});

test("real settings: a relative install folder is refused beside its field", async (s) => {
  const page = await s.open();
  await firstSnapshot(page);
  const stored = (await launcherState(s.baseURL)).settings.installDir;
  const refusal = "укажите полный путь к папке установки: «Games» — относительный путь";
  await page.click("#railSettings");
  await page.fill("#setInstallDir", "Games");
  await page.click("#btnSaveSettings");
  await expectText(page, "#setInstallDirErr", refusal, 5000);
  const field = await page.evaluate(() => ({
    shown: !document.getElementById("setInstallDirErr").classList.contains("hidden"),
    invalid: document.getElementById("setInstallDir").classList.contains("invalid"),
    below: document.getElementById("setInstallDirErr").getBoundingClientRect().top >= document.getElementById("setInstallDir").getBoundingClientRect().bottom,
  }));
  assertEqual(field, { shown: true, invalid: true, below: true }, "the refusal beside the field");
  await expectToast(page, refusal, true);
  assert(!(await isHidden(page, "#settingsModal")), "the dialog stays open");
  assertEqual((await launcherState(s.baseURL)).settings.installDir, stored, "the folder is unchanged");
  await shot(page, "settings-relative-folder");
  // typing again takes the refusal away
  await page.fill("#setInstallDir", stored);
  assert(await isHidden(page, "#setInstallDirErr"), "refusal gone while typing");
  await page.click("#settingsModal [data-close]");

  // the dock's change button says it too, instead of dropping the choice in silence
  page.once("dialog", (d) => d.accept("Games"));
  await page.click("#btnChangeDir");
  await expectToast(page, refusal, true);
  assertEqual((await launcherState(s.baseURL)).settings.installDir, stored, "still unchanged");
});

// ---------- bindings and their fallbacks ----------

test("ordinary browser: prompt for the folder, toast for opening it, window buttons inert", async (s) => {
  const page = await s.open();
  await waitUntil(page, () => document.getElementById("installPathLabel").title.startsWith("/"), null, "real install folder");
  const pathTitle = () => page.$eval("#installPathLabel", (e) => e.title);
  const before = await pathTitle();

  // cancelled prompt: nothing is sent
  page.once("dialog", (d) => {
    assertEqual([d.type(), d.message(), d.defaultValue()], ["prompt", "Укажите папку установки DV Varer:", before], "prompt");
    d.dismiss();
  });
  await page.click("#btnChangeDir");
  await page.waitForTimeout(300);
  assertEqual(await pathTitle(), before, "cancel changes nothing");

  page.once("dialog", (d) => d.accept("   " + SCRATCH + "/Новая папка   "));
  await page.click("#btnChangeDir");
  await expectToast(page, "Папка установки обновлена", false);
  await waitUntil(page, (want) => document.getElementById("installPathLabel").title === want, SCRATCH + "/Новая папка", "the new folder");
  assert((await textOf(page, "#installPathLabel")).endsWith("/Новая папка"), "the path's end shown");

  await page.click("#railFolder");
  await expectToast(page, "Папка: " + SCRATCH + "/Новая папка", false);

  // the settings dialog's browse button only fills the field
  await page.click("#railSettings");
  await page.fill("#setInstallDir", "/srv/start");
  page.once("dialog", (d) => {
    assertEqual(d.defaultValue(), "/srv/start", "browse starts from the field");
    d.accept("/srv/chosen");
  });
  await page.click("#btnSetPickDir");
  await waitUntil(page, () => document.getElementById("setInstallDir").value === "/srv/chosen", null, "field filled");
  assertEqual(await pathTitle(), SCRATCH + "/Новая папка", "browse sends nothing");
  await page.click("#settingsModal [data-close]");

  await page.mouse.move(200, 20);
  await page.mouse.down();
  await page.mouse.up();
  await page.click("#btnMin");
  await page.click("#btnClose");
  assertEqual(s.pageErrors, [], "no script errors without bindings");
});

test("launcher window: bindings for drag, minimise, close, folder picking and opening", async (s) => {
  const page = await s.open({ state: snapshot({ settings: { installDir: "C:\\Games\\DV Varer" } }), bindings: { pickAnswer: "E:\\Игры\\DV Varer" } });
  await s.stub("/api/settings");
  await expectText(page, "#installPathLabel", "C:\\Games\\DV Varer");
  const calls = () => page.evaluate(() => window.__calls.splice(0));
  const press = async (selector, button = "left") => {
    const box = await page.$eval(selector, (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
    await page.mouse.move(box.x, box.y);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  };
  await press(".studio-word");
  await press("#dragBar");
  assertEqual(await calls(), [["dvDragWindow"], ["dvDragWindow"]], "brand and bar drag");
  await press("#serverPill");
  await press("#accountBtn");
  await page.click("#authModal [data-close]");
  await press("#btnRefresh");
  await press(".studio-word", "right");
  assertEqual((await calls()).filter((c) => c[0] === "dvDragWindow"), [], "no drag from the right group or other buttons");
  await page.click("#btnMin");
  await page.click("#btnClose");
  assertEqual(await calls(), [["dvMinimizeWindow"], ["dvCloseWindow"]], "window buttons");
  await page.click("#railFolder");
  await page.click("#btnGameMenu");
  await page.click("#menuOpenDir");
  assertEqual(await calls(), [["dvOpenFolder", "C:\\Games\\DV Varer"], ["dvOpenFolder", "C:\\Games\\DV Varer"]], "open folder");
  await page.click("#btnChangeDir");
  await expectToast(page, "Папка установки обновлена", false);
  assertEqual(await calls(), [["dvPickFolder", "C:\\Games\\DV Varer"]], "folder picker");
  assertEqual(JSON.parse(s.requestsTo("/api/settings")[0].body), { installDir: "E:\\Игры\\DV Varer" }, "only installDir sent");

  // an empty install folder is named in a toast even inside the window
  s.state = snapshot({ settings: { installDir: "" } });
  await expectText(page, "#installPathLabel", "");
  await page.click("#railFolder");
  await expectToast(page, "Папка: ", false);
  assertEqual(await calls(), [], "no open-folder call without a folder");
});

// ---------- actions ----------

test("action requests and their toasts", async (s) => {
  const page = await s.open({ state: snapshot() });
  // Every answer here is crafted, so each refusal the page must word can be shown; the real routes
  // are driven by the "real ..." tests below and by the launcher's own tests.
  // [progress state, clicks, route, status, answer, toast or null, error toast?]
  const cases = [
    ["not_installed", ["#primaryCta"], "/api/install", 200, { ok: true }, null, false],
    ["update_available", ["#primaryCta"], "/api/install", 400, { error: "Установка уже выполняется" }, "Установка уже выполняется", true],
    ["paused", ["#primaryCta"], "/api/install", 500, "not json", "Ошибка запуска установки", true],
    ["ready", ["#primaryCta"], "/api/play", 400, {}, "Не удалось запустить игру", true],
    ["error", ["#primaryCta"], "/api/check", 200, { ok: true }, "Проверка не удалась", true],
    ["ready", ["#btnRefresh"], "/api/check", 500, {}, "Проверка обновлений запущена...", false],
    ["ready", ["#railRepair"], "/api/repair", 200, { ok: true }, "Запущена проверка целостности (SHA-256)", false],
    ["ready", ["#btnGameMenu", "#menuRepair"], "/api/repair", 400, { error: "Игра запущена" }, "Игра запущена", true],
    ["ready", ["#btnGameMenu", "#menuRepair"], "/api/repair", 400, "", "Не удалось запустить проверку", true],
    ["downloading", ["#btnPause"], "/api/pause", 200, { ok: true }, null, false],
    ["downloading", ["#btnCancel"], "/api/cancel", 200, { ok: true }, "Загрузка отменена", false],
    ["ready", ["#btnGameMenu", "#menuShortcuts"], "/api/shortcuts", 200, { ok: true }, "Ярлыки созданы на Рабочем столе и в меню «Пуск»", false],
    ["ready", ["#btnGameMenu", "#menuShortcuts"], "/api/shortcuts", 500, {}, "Ошибка создания ярлыков", true],
    ["ready", ["#btnGameMenu", "#menuCleanCache"], "/api/clean-cache", 200, { ok: true }, "Кэш клиента очищен", false],
  ];
  const captions = { not_installed: "УСТАНОВИТЬ", update_available: "ОБНОВИТЬ", paused: "ПРОДОЛЖИТЬ", ready: "ИГРАТЬ", error: "ПОВТОРИТЬ", downloading: "ЗАГРУЗКА 0%" };
  for (const [state, clicks, route, status, answer, toastText, isError] of cases) {
    const what = `${state} ${clicks.join(" ")} -> ${route} ${status}`;
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.route("**/api/state", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(s.state) }));
    s.requests = [];
    await s.stub(route, status, answer);
    await page.evaluate(() => document.getElementById("toastWrap").replaceChildren());
    s.state = snapshot({ progress: { state }, hasLauncherUpdate: true, launcherUpdate: { version: "1.0" } });
    await expectText(page, "#ctaLabel", captions[state]);
    for (const click of clicks) await page.click(click);
    for (let i = 0; i < 40 && s.requestsTo(route).length === 0; i++) await page.waitForTimeout(50);
    const sent = s.requestsTo(route);
    assertEqual(sent.length, 1, what + ": requests");
    assertEqual([sent[0].method, sent[0].contentType, sent[0].body], ["POST", "application/json", "{}"], what + ": request form");
    if (toastText) await expectToast(page, toastText, isError);
    else {
      await page.waitForTimeout(300);
      assertEqual(await toasts(page), [], what + ": no toast");
    }
    assert(await isHidden(page, "#gameMenuPopover"), what + ": popover closed after choosing");
  }
});

test("ПОВТОРИТЬ: the button says it is checking until the check is over, then its result", async (s) => {
  const advice = "Сервер Drevanta Games временно недоступен. Проверьте подключение к интернету.";
  const offline = snapshot({ serverOnline: false, progress: { state: "error", phase: "Нет связи с сервером", error: advice } });
  const page = await s.open({ state: offline });
  await expectText(page, "#ctaLabel", "ПОВТОРИТЬ");
  // each check is held until the test lets it answer
  let answer;
  let held;
  await page.route("**/api/check", async (route) => { await held; route.fulfill({ status: 200, contentType: "application/json", body: "{}" }); });
  // [what the launcher reports once the check answered, caption after, toast]
  const cases = [
    [offline, "ПОВТОРИТЬ", advice],
    [snapshot({ progress: { state: "ready" } }), "ИГРАТЬ", null],
  ];
  for (const [after, caption, toastText] of cases) {
    await page.evaluate(() => document.getElementById("toastWrap").replaceChildren());
    held = new Promise((resolve) => { answer = resolve; });
    await page.click("#primaryCta");
    await expectText(page, "#ctaLabel", "ПРОВЕРКА...");
    assert(await page.$eval("#primaryCta", (e) => e.disabled), "disabled while checking");
    // still checking in the launcher: the button keeps saying so
    s.state = snapshot({ serverOnline: false, progress: { state: "checking", phase: "Проверка обновлений..." } });
    answer();
    await waitUntil(page, () => document.getElementById("progPhase").textContent === "Проверка обновлений...", null, "the launcher's check shown");
    await expectText(page, "#ctaLabel", "ПРОВЕРКА...");
    s.state = after;
    await expectText(page, "#ctaLabel", caption);
    if (toastText) await expectToast(page, toastText, true);
    else {
      await page.waitForTimeout(300);
      assertEqual(await toasts(page), [], "no toast once the check succeeded");
    }
    s.state = offline;
    await expectText(page, "#ctaLabel", "ПОВТОРИТЬ");
  }
});

test("self-update banner, uninstall dialog and uninstall mode", async (s) => {
  const page = await s.open({ state: snapshot({ hasLauncherUpdate: true, launcherUpdate: { version: "1.0" }, uninstallMode: true }) });
  await s.stub("/api/self-update", 400, { error: "Обновление уже выполняется" });
  await s.stub("/api/uninstall", 500, { error: "Не удалось удалить файлы" });

  // uninstall mode opens the dialog once per page load
  await waitUntil(page, () => !document.getElementById("uninstallModal").classList.contains("hidden"), null, "uninstall dialog opens by itself");
  await page.click("#uninstallModal [data-close]");
  await page.waitForTimeout(800);
  assert(await isHidden(page, "#uninstallModal"), "not reopened by later snapshots");

  await page.click("#btnSelfUpdate");
  await expectToast(page, "Обновление уже выполняется", true);

  await page.click("#btnGameMenu");
  await page.click("#menuUninstall");
  assert(await page.$eval("#chkKeepProfile", (e) => e.checked), "keep profile ticked at first");
  await page.click("#btnConfirmUninstall");
  await expectToast(page, "Не удалось удалить файлы", true);
  assert(await isHidden(page, "#uninstallModal"), "dialog closed after a failure too");
  await page.unroute("**/api/uninstall");
  await s.stub("/api/uninstall", 200, { ok: true });
  await page.click("#btnGameMenu");
  await page.click("#menuUninstall");
  await page.uncheck("#chkKeepProfile");
  await page.click("#btnConfirmUninstall");
  await expectToast(page, "DV Varer удалена с компьютера", false);
  assertEqual(s.requestsTo("/api/uninstall").map((r) => JSON.parse(r.body)), [{ keepProfile: true }, { keepProfile: false }], "keepProfile sent");
});

test("sign-in dialog: form, errors, welcome, signed-in view and sign-out", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "auth_required" } }) });
  await s.stub("/api/auth/login", 401, { error: "Неверный логин или пароль" });
  await expectText(page, "#ctaLabel", "ВОЙТИ (ЗБТ)");
  await page.click("#primaryCta");
  assert(!(await isHidden(page, "#authFormsView")) && (await isHidden(page, "#authSignedInView")), "form view");

  await page.click("#btnLoginSubmit");
  await page.waitForTimeout(200);
  assertEqual(s.requestsTo("/api/auth/login").length, 0, "empty fields send nothing");

  await page.fill("#loginUser", "  Commander_RU ");
  await page.fill("#loginPass", " secret1 ");
  await page.press("#loginPass", "Enter");
  await expectText(page, "#loginErr", "Неверный логин или пароль");
  assert(!(await isHidden(page, "#loginErr")) && !(await isHidden(page, "#authModal")), "error shown, dialog open");
  assertEqual(JSON.parse(s.requestsTo("/api/auth/login")[0].body), { username: "Commander_RU", password: " secret1 " }, "login body");
  assert(page.url().endsWith("/"), "no page reload");

  await page.unroute("**/api/auth/login");
  await s.stub("/api/auth/login", 200, { ok: true, user: { username: "Commander_RU", badge: "ЗБТ" } });
  await page.click("#btnLoginSubmit");
  await expectToast(page, "Добро пожаловать, Commander_RU!", false);
  assert(await isHidden(page, "#authModal"), "dialog closed after sign-in");

  await page.unroute("**/api/auth/login");
  await s.stub("/api/auth/login", 200, {});
  await page.click("#accountBtn");
  assert(await isHidden(page, "#loginErr"), "error line hidden on reopening");
  assertEqual(await page.$eval("#loginUser", (e) => e.value), "  Commander_RU ", "fields kept between openings");
  await page.click("#btnLoginSubmit");
  await expectToast(page, "Добро пожаловать, Командир!", false);

  s.state = snapshot({ loggedIn: true, settings: { authUser: { username: "ivan", badge: "" } } });
  await expectText(page, "#acctName", "ivan");
  await s.stub("/api/auth/logout", 500, {});
  await page.click("#accountBtn");
  assert(!(await isHidden(page, "#authSignedInView")) && (await isHidden(page, "#authFormsView")), "signed-in view");
  assertEqual([await textOf(page, "#pbAva"), await textOf(page, "#pbName"), await textOf(page, "#pbBadge")], ["I", "ivan", "ЗБТ 2027"], "profile box");
  await page.click("#btnLogout");
  await expectToast(page, "Вы вышли из аккаунта", false);
  assert(await isHidden(page, "#authModal"), "dialog closed after sign-out");

  s.state = snapshot({ loggedIn: true, serverOnline: true, serverRequireAuth: true });
  await expectText(page, "#acctName", "Войти в аккаунт");
  await page.click("#accountBtn");
  assert(!(await isHidden(page, "#authFormsView")), "loggedIn without a user shows the form");
});

test("dialogs and the game menu open and close as described", async (s) => {
  const page = await s.open({ state: snapshot() });
  await expectText(page, "#ctaLabel", "УСТАНОВИТЬ");
  await page.click("#railSettings");
  await page.click("#settingsModal .modal-card h2");
  assert(!(await isHidden(page, "#settingsModal")), "a click on the card keeps it open");
  await page.mouse.click(20, 350);
  assert(await isHidden(page, "#settingsModal"), "a click on the backdrop closes it");
  await page.click("#railSettings");
  await page.click("#settingsModal .btn-ghost[data-close]");
  assert(await isHidden(page, "#settingsModal"), "Отмена closes it");

  await page.click("#btnGameMenu");
  assert(!(await isHidden(page, "#gameMenuPopover")), "menu opens");
  await page.click("#btnGameMenu");
  assert(await isHidden(page, "#gameMenuPopover"), "menu toggles closed");
  await page.click("#btnGameMenu");
  await page.mouse.click(600, 200);
  assert(await isHidden(page, "#gameMenuPopover"), "any click hides the menu");
  const entries = await page.$$eval("#gameMenuPopover .menu-item", (l) => l.map((e) => e.textContent.trim()));
  assertEqual(entries, ["Проверить и восстановить (SHA-256)", "Открыть папку игры", "Создать ярлыки (Рабочий стол и Пуск)", "Очистить кэш клиента", "Удалить DV Varer..."], "menu entries");
});

// ---------- layout ----------

test("layout: fixed sizes, ellipses, layers and scrolling", async (s) => {
  const longDir = "C:\\Program Files\\Drevanta Games\\Очень длинная папка установки\\DV Varer";
  const longNews = [{ id: "tall", title: "Длинная", subtitle: "", category: "", badge: "", date: "", image: "", body: "Абзац текста новости.\n".repeat(120) }];
  const page = await s.open({ state: snapshot({ settings: { installDir: longDir }, news: longNews, progress: { state: "downloading", percent: 20, phase: "Загрузка (1 / 3): " + "data/очень/длинный/путь/".repeat(10) } }) });
  await waitUntil(page, (want) => document.getElementById("installPathLabel").title === want, longDir, "the long folder");
  const box = (selector) => page.$eval(selector, (e) => { const r = e.getBoundingClientRect(); return { w: r.width, h: r.height, x: r.x, y: r.y }; });

  assertEqual((await box("#dragBar")).h, 42, "title bar height");
  assertEqual((await box(".rail")).w, 74, "rail width");
  assertEqual((await box(".dock")).h, 92, "dock height");
  const cta = await box("#primaryCta");
  assert(cta.w >= 204 && cta.h === 52, `main button ${cta.w}×${cta.h}`);
  assertEqual([(await box(".rail-game")).w, (await box(".rail-game")).h], [56, 56], "game tile");
  assertEqual((await box(".dock-left")).w, 310, "dock left part");
  assertEqual([(await box("#btnPause")).w, (await box("#btnPause")).h], [36, 36], "pause button");
  assertEqual([(await box("#btnMin")).w, (await box("#btnMin")).h], [30, 28], "window button");
  assertEqual((await box(".prog-track")).h, 8, "progress track");
  const cards = await page.$$eval(".news-card", (l) => l.map((c) => Math.round(c.getBoundingClientRect().height)));
  assertEqual(cards, [150], "news card height");

  // the path loses its middle, so its start and the folders that tell it apart stay in view
  const path = await page.$eval("#installPathLabel", (e) => ({ w: e.getBoundingClientRect().width, overflow: e.scrollWidth > e.clientWidth, text: e.textContent, title: e.title }));
  assert(path.w <= 148 && path.w > 120 && !path.overflow, "path fits its 148 px: " + JSON.stringify(path));
  assert(path.text.startsWith("C:\\Pro") && path.text.endsWith("\\DV Varer") && path.text.split("…").length === 2, "path cut in its middle: " + path.text);
  assertEqual(path.title, longDir, "whole path in the tooltip");
  assert(await page.$eval("#progPhase .phase-rest", (e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).whiteSpace === "nowrap" && getComputedStyle(e).textOverflow === "ellipsis"), "long phase cut on one line");

  const vars = await page.evaluate(() => {
    const cs = getComputedStyle(document.documentElement);
    return ["--bg", "--amber", "--emerald", "--danger"].map((v) => cs.getPropertyValue(v).trim());
  });
  assertEqual(vars, ["#0b0f16", "#f59e0b", "#22c55e", "#ef4444"], "palette");
  assertEqual(await page.evaluate(() => getComputedStyle(document.body).userSelect), "none", "text not selectable");

  // dialog widths
  await page.click("#accountBtn");
  assertEqual((await box("#authModal .modal-card")).w, 440, "sign-in card width");
  await page.click("#authModal [data-close]");
  await page.click("#railSettings");
  assertEqual((await box("#settingsModal .modal-card")).w, 560, "settings card width");
  await page.click("#settingsModal [data-close]");

  // a tall dialog scrolls inside its card; the page never scrolls
  await page.click(".news-card");
  const tall = await page.$eval("#newsModal .modal-card", (e) => ({ h: e.getBoundingClientRect().height, scrolls: e.scrollHeight > e.clientHeight }));
  assert(tall.h <= 0.86 * 700 + 1 && tall.scrolls, "tall card scrolls inside: " + JSON.stringify(tall));
  await page.mouse.move(590, 350);
  await page.mouse.wheel(0, 2000);
  // the wheel scrolls smoothly, and on a busy machine it takes a while to start
  await waitUntil(page, () => document.querySelector("#newsModal .modal-card").scrollTop > 0 || document.scrollingElement.scrollTop > 0, null, "the wheel to scroll something");
  const scroll = await page.evaluate(() => ({ page: document.scrollingElement.scrollTop, docH: document.scrollingElement.scrollHeight, card: document.querySelector("#newsModal .modal-card").scrollTop }));
  assert(scroll.page === 0 && scroll.docH <= 700 && scroll.card > 0, "only the card scrolls: " + JSON.stringify(scroll));
  await page.click("#newsModal .btn[data-close]");

  // toasts sit above dialogs and let clicks through
  await page.click("#btnRefresh");
  await page.click("#railSettings");
  await page.evaluate(() => {
    document.addEventListener("click", (e) => window.__clicked.push(e.target.id || e.target.className), true);
  });
  await expectToast(page, "Проверка обновлений запущена...", false);
  const toastBox = await box("#toastWrap .toast");
  const layers = await page.evaluate(() => [getComputedStyle(document.getElementById("toastWrap")).zIndex, getComputedStyle(document.getElementById("settingsModal")).zIndex].map(Number));
  assert(layers[0] > layers[1], "toasts above dialogs");
  await page.evaluate(() => { window.__clicked = []; });
  await page.mouse.click(toastBox.x + toastBox.w / 2, toastBox.y + toastBox.h / 2);
  const clicked = await page.evaluate(() => window.__clicked);
  assert(clicked.length === 1 && !String(clicked[0]).includes("toast"), "click went through the toast: " + JSON.stringify(clicked));
});

test("hover: the disabled main button stays still; the enabled one lifts", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "checking" } }) });
  await expectText(page, "#ctaLabel", "ПРОВЕРКА...");
  const look = () => page.$eval("#primaryCta", (e) => { const cs = getComputedStyle(e); return { transform: cs.transform, filter: cs.filter, shadow: cs.boxShadow, cursor: cs.cursor, color: cs.color }; });
  await page.hover("#primaryCta", { force: true });
  await page.waitForTimeout(300);
  const disabled = await look();
  assertEqual([disabled.transform, disabled.filter, disabled.shadow, disabled.cursor, disabled.color], ["none", "none", "none", "default", "rgb(148, 163, 184)"], "disabled button on hover");
  s.state = snapshot({ progress: { state: "ready" } });
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  await page.mouse.move(10, 300);
  await page.hover("#primaryCta");
  await page.waitForTimeout(300);
  const enabled = await look();
  assert(enabled.transform.includes("-1") && enabled.filter.includes("1.09"), "enabled button lifts and brightens: " + JSON.stringify(enabled));
});

// ---------- look, dead ends and double clicks ----------

test("look: green button while playing, one-line callout, unclipped bar glow", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "running" }, serverRequireAuth: true }) });
  await expectText(page, "#ctaLabel", "В ИГРЕ");
  const cta = await page.$eval("#primaryCta", (e) => ({ disabled: e.disabled, background: getComputedStyle(e).backgroundImage }));
  assert(cta.disabled && cta.background.includes("rgb(22, 163, 74)") && cta.background.includes("rgb(21, 128, 61)"), "the playing button is green: " + JSON.stringify(cta));

  // the callout's explanation stands whole on one line
  await waitUntil(page, () => !document.getElementById("betaBanner").classList.contains("hidden"), null, "callout shown");
  const line = await page.$eval(".beta-line", (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return { lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size, cut: e.scrollWidth > e.clientWidth };
  });
  assertEqual(line, { lines: 1, cut: false }, "callout explanation");

  // nothing between the fill and the dock clips the fill's glow
  const clipping = await page.$eval("#progFill", (fill) => {
    const found = [];
    for (let e = fill.parentElement; e && !e.classList.contains("dock"); e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.overflowX !== "visible" || cs.overflowY !== "visible") found.push(e.className);
    }
    return found;
  });
  assertEqual(clipping, [], "elements clipping the bar's glow");
  await shot(page, "playing");
});

test("game menu: anchored above its button, and above the rail and the title bar", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "ready" } }) });
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  await page.click("#btnGameMenu");
  const rect = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());
  const [menu, button] = [await rect("#gameMenuPopover"), await rect("#btnGameMenu")];
  assert(Math.abs(menu.bottom - (button.top - 10)) < 1 && Math.abs(menu.left - (button.left - 8)) < 1 && menu.width === 270, `menu above its button: ${JSON.stringify({ menu, button })}`);
  // moved over the corner of the rail and the title bar, the menu must be what shows there
  await page.$eval("#gameMenuPopover", (e, r) => { e.style.transform = `translate(${8 - r.left}px, ${8 - r.top}px)`; }, menu);
  const onTop = await page.evaluate(() => [[20, 20], [20, 150], [200, 20]].map(([x, y]) => !!document.elementFromPoint(x, y)?.closest("#gameMenuPopover")));
  assertEqual(onTop, [true, true, true], "menu above the title bar and the rail");
});

test("sign-in form: the browser's own check speaks Russian", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "auth_required" } }) });
  await s.stub("/api/auth/login", 401, { error: "Неверный логин или пароль" });
  await expectText(page, "#ctaLabel", "ВОЙТИ (ЗБТ)");
  await page.click("#primaryCta");
  const messages = () => page.evaluate(() => ["loginUser", "loginPass"].map((id) => document.getElementById(id).validationMessage));
  await page.click("#btnLoginSubmit");
  assertEqual(await messages(), ["Введите позывной (логин)", "Введите пароль"], "messages for empty fields");
  await page.fill("#loginUser", "Commander_RU");
  await page.click("#btnLoginSubmit");
  assertEqual(await messages(), ["", "Введите пароль"], "message once the name is typed");
  assertEqual(s.requestsTo("/api/auth/login").length, 0, "nothing sent with an empty field");
  await page.fill("#loginPass", "secret1");
  await page.click("#btnLoginSubmit");
  await expectText(page, "#loginErr", "Неверный логин или пароль");
  assertEqual(await messages(), ["", ""], "no messages once both are filled");
});

test("launcher gone: a notice after failed polls, inert actions, all back when it answers", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "ready" } }), bindings: {} });
  await s.stub("/api/play");
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  assert(await isHidden(page, "#launcherLost"), "no notice while the launcher answers");

  s.state = "down";
  await waitUntil(page, () => !document.getElementById("launcherLost").classList.contains("hidden"), null, "the notice", 4000);
  assert((await textOf(page, "#launcherLost")).includes("Лаунчер не отвечает"), "notice text");
  assertEqual([await textOf(page, "#serverStatusText"), await page.$eval("#serverDot", (e) => e.className)], ["Нет связи с лаунчером", "server-dot"], "no stale server indicator");
  const inert = await page.evaluate(() => ["primaryCta", "railSettings", "btnGameMenu", "accountBtn", "btnRefresh", "btnClose", "btnMin"].map((id) => !!document.getElementById(id).closest("[inert]")));
  assertEqual(inert, [true, true, true, true, true, false, false], "actions inert, window buttons alive");
  await shot(page, "launcher-lost");
  await page.click("#primaryCta", { force: true });
  await page.click("#railSettings", { force: true });
  await page.waitForTimeout(300);
  assertEqual(s.requestsTo("/api/play").length, 0, "no request from an inert button");
  assert(await isHidden(page, "#settingsModal"), "no dialog from an inert button");
  await page.click("#btnClose");
  assertEqual(await page.evaluate(() => window.__calls.map((c) => c[0])), ["dvCloseWindow"], "the window can still be closed");

  s.state = snapshot({ progress: { state: "ready" } });
  await waitUntil(page, () => document.getElementById("launcherLost").classList.contains("hidden"), null, "notice gone", 4000);
  await expectText(page, "#serverStatusText", "Сервер онлайн · 42 мс");
  assertEqual(await page.evaluate(() => document.querySelectorAll("[inert]").length), 0, "nothing inert once polls succeed");
  await page.click("#primaryCta");
  for (let i = 0; i < 40 && s.requestsTo("/api/play").length === 0; i++) await page.waitForTimeout(50);
  assertEqual(s.requestsTo("/api/play").length, 1, "the button works again");
});

test("hidden page: no polls while hidden, one at once when shown again, then the periodic ones", async (s) => {
  const page = await s.open({ state: snapshot() });
  await expectText(page, "#ctaLabel", "УСТАНОВИТЬ");
  // Each poll noted with whether the page was hidden when it was sent.
  await page.evaluate(() => {
    window.__polls = [];
    const send = window.fetch;
    window.fetch = (input, init) => {
      if (String(input).includes("/api/state")) window.__polls.push(document.hidden);
      return send(input, init);
    };
  });
  // Headless Chromium cannot minimise its window, so the page is told what a minimised window's
  // engine tells it: `document.hidden` and a `visibilitychange` event. Returns the polls sent
  // while the event was handled.
  const setHidden = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      const before = window.__polls.length;
      document.dispatchEvent(new Event("visibilitychange"));
      return window.__polls.length - before;
    }, hidden);

  assertEqual(await setHidden(true), 0, "polls sent on hiding");
  await page.waitForTimeout(1500); // over four ticks
  assertEqual(await page.evaluate(() => window.__polls.filter((hidden) => hidden).length), 0, "polls sent while hidden");

  const beforeShown = await page.evaluate(() => window.__polls.length);
  assertEqual(await setHidden(false), 1, "polls sent at once on showing");
  await waitUntil(page, (n) => window.__polls.length >= n + 3, beforeShown, "the periodic polls to resume");
});

test("dialogs keep keyboard focus inside and give it back on closing", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "ready" } }) });
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  // [opener, dialog, how it is closed]
  const cases = [
    ["#railSettings", "settingsModal", "#settingsModal .btn-ghost[data-close]"],
    ["#accountBtn", "authModal", "#authModal .modal-x"],
  ];
  for (const [opener, dialog, closer] of cases) {
    await page.focus(opener);
    await page.keyboard.press("Enter");
    await waitUntil(page, (id) => !document.getElementById(id).classList.contains("hidden"), dialog, dialog + " open");
    const escaped = [];
    for (let i = 0; i < 25; i++) {
      const where = await page.evaluate((id) => (document.getElementById(id).contains(document.activeElement) ? "" : document.activeElement.id || document.activeElement.className || document.activeElement.tagName), dialog);
      if (where) escaped.push(where);
      await page.keyboard.press(i % 5 === 4 ? "Shift+Tab" : "Tab");
    }
    assertEqual(escaped, [], dialog + ": focus outside the dialog");
    await page.click(closer);
    assert(await page.$eval(opener, (e) => e === document.activeElement), dialog + ": focus back on the opener");
    assertEqual(await page.evaluate(() => document.querySelectorAll("[inert]").length), 0, dialog + ": nothing inert once closed");
  }
  // Enter after a Tab in the sign-in dialog stays in the dialog
  await s.stub("/api/check");
  await page.click("#accountBtn");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForTimeout(300);
  assertEqual(s.requestsTo("/api/check").length, 0, "no update check from behind the dialog");
});

test("download line: the figures stay whole, the file name gives way first, the tooltips hold it all", async (s) => {
  const longName = "data/textures/environment/terrain/very/long/folder/terrain_albedo_4k.pak";
  const fmtMB = (bytes) => (bytes / MB).toFixed(1) + " МБ";
  const page = await s.open({ state: snapshot() });
  // [file counter, file name, bytes done, speed, time left, name whole]: at the window's own size
  // the figures and the counter are whole in every case; the name gives way
  const cases = [
    ["Загрузка (12 / 340)", longName, 123.4 * MB, 25 * MB, 6, false],
    ["Загрузка (2 / 3)", "assets.pak", 123.4 * MB, 25 * MB, 6, false],
    ["Загрузка (2 / 3)", "assets.pak", 12.4 * MB, 0, 0, true],
    ["Загрузка (1 / 3)", "DV Varer.exe", 0, 0, 0, true],
  ];
  for (const [counterText, name, bytesDone, speedBps, etaSec, nameWhole] of cases) {
    const phase = counterText + ": " + name;
    s.state = snapshot({ progress: { state: "downloading", percent: 45, phase, bytesDone, bytesTotal: 272 * MB, speedBps, etaSec } });
    await expectText(page, "#progPhase", phase);
    await waitUntil(page, (want) => document.getElementById("progMetrics").textContent.startsWith(want), bytesDone ? fmtMB(bytesDone) : "0 МБ", "metrics");
    const got = await page.$eval("#progPhase", (e, counterText) => {
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      let counter = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.data.indexOf(counterText);
        if (at >= 0) {
          counter = document.createRange();
          counter.setStart(n, at);
          counter.setEnd(n, at + counterText.length);
        }
      }
      const rest = e.querySelector(".phase-rest");
      const metrics = document.getElementById("progMetrics");
      return {
        counterRight: counter && counter.getBoundingClientRect().right, right: e.getBoundingClientRect().right,
        nameWhole: rest.scrollWidth <= rest.clientWidth, nameShown: rest.clientWidth, nameCut: getComputedStyle(rest).textOverflow,
        em: parseFloat(getComputedStyle(rest).fontSize), title: e.title,
        metricsWhole: metrics.scrollWidth <= metrics.clientWidth, metricsTitle: metrics.title === metrics.textContent,
      };
    }, counterText);
    const what = `${name}, ${speedBps} B/s, ${etaSec} s`;
    assert(got.counterRight !== null && got.counterRight <= got.right + 0.5, what + ": the counter is whole: " + JSON.stringify(got));
    assertEqual(got.nameWhole, nameWhole, what + ": the name whole");
    if (!nameWhole) assert(got.nameCut === "ellipsis", what + ": a cut name ends in an ellipsis: " + JSON.stringify(got));
    assertEqual(got.title, phase, what + ": the whole phase in the tooltip");
    assert(got.metricsTitle, what + ": the whole metrics in their tooltip");
    assert(got.metricsWhole, what + ": the figures whole: " + JSON.stringify(got));
    assert(!(await isHidden(page, "#btnPause")), what + ": the download buttons stand beside it");
  }
});

test("toasts: at most three at once, the oldest goes first", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "ready" } }) });
  await s.stub("/api/repair");
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  const repairs = async (n) => {
    const before = s.requestsTo("/api/repair").length;
    for (let i = 0; i < n; i++) await page.click("#railRepair");
    for (let i = 0; i < 60 && s.requestsTo("/api/repair").length < before + n; i++) await page.waitForTimeout(50);
    await page.waitForTimeout(200);
  };
  await repairs(10);
  assertEqual(await page.$$eval("#toastWrap .toast", (l) => l.length), 3, "toasts after ten");
  const [bottom, cta] = await page.evaluate(() => [document.getElementById("toastWrap").getBoundingClientRect().bottom, document.getElementById("primaryCta").getBoundingClientRect().top]);
  assert(bottom < cta, `toasts end above the main button: ${bottom} < ${cta}`);
  await page.$$eval("#toastWrap .toast", (l) => l.forEach((t, i) => { t.dataset.n = String(i); }));
  await repairs(1);
  assertEqual(await page.$$eval("#toastWrap .toast", (l) => l.map((t) => t.dataset.n || "new")), ["1", "2", "new"], "the oldest went first");
});

test("news pictures that fail: the hero picture on the card, no frame in the reader", async (s) => {
  const feed = [
    { id: "a", title: "Без картинки", subtitle: "", category: "", badge: "", date: "", image: "img/missing.png", body: "Текст" },
    { id: "b", title: "Вторая", subtitle: "", category: "", badge: "", date: "", image: "", body: "" },
  ];
  const missing = (page) => page.route("**/api/news-img/missing.png", (r) => r.fulfill({ status: 404, contentType: "application/json", body: "{}" }));
  const page = await s.open({ state: snapshot({ news: feed }), setup: missing });
  await waitUntil(page, () => document.querySelector(".news-card-bg")?.style.backgroundImage === 'url("hero.jpg")', null, "hero picture on the card whose picture failed", 4000);
  await page.click(".news-card >> nth=0");
  await waitUntil(page, () => document.getElementById("nmHeroWrap").classList.contains("hidden"), null, "the reader's frame hidden", 4000);
  assertEqual(await textOf(page, "#nmBody"), "Текст", "the reader still shows the text");
});

test("buttons are disabled while their request runs, so a double click sends once", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "ready" } }) });
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  const ready = snapshot({ progress: { state: "ready" }, hasLauncherUpdate: true, launcherUpdate: { version: "0.9.5" } });
  const downloading = snapshot({ progress: { state: "downloading", percent: 10 } });
  // [snapshot, route, opening clicks, the button, what fills a form first]: the snapshot stays
  // while the request runs, so the polls in between must not enable the button again
  const cases = [
    [ready, "/api/play", [], "#primaryCta", null],
    [snapshot({ progress: { state: "not_installed" } }), "/api/install", [], "#primaryCta", null],
    [snapshot({ progress: { state: "error" } }), "/api/check", [], "#primaryCta", null],
    [ready, "/api/repair", [], "#railRepair", null],
    [ready, "/api/repair", ["#btnGameMenu"], "#menuRepair", null],
    [ready, "/api/check", [], "#btnRefresh", null],
    [ready, "/api/self-update", [], "#btnSelfUpdate", null],
    [downloading, "/api/pause", [], "#btnPause", null],
    [downloading, "/api/cancel", [], "#btnCancel", null],
    [ready, "/api/clean-cache", ["#btnGameMenu"], "#menuCleanCache", null],
    [ready, "/api/auth/login", ["#accountBtn"], "#btnLoginSubmit", () => page.fill("#loginUser", "a").then(() => page.fill("#loginPass", "b"))],
    [ready, "/api/uninstall", ["#btnGameMenu", "#menuUninstall"], "#btnConfirmUninstall", null],
    [ready, "/api/settings", ["#railSettings"], "#btnSaveSettings", null],
    [ready, "/api/shortcuts", ["#btnGameMenu"], "#menuShortcuts", null],
  ];
  for (const [snap, route, openers, button, fill] of cases) {
    const what = `${button} -> ${route}`;
    s.state = snap;
    await page.waitForTimeout(400);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let count = 0;
    await page.route("**" + route, async (r) => {
      count++;
      await held;
      r.fulfill({ status: 400, contentType: "application/json", body: '{"error":"нет"}' });
    });
    for (const click of openers) await page.click(click);
    if (fill) await fill();
    await page.click(button);
    await waitUntil(page, (b) => document.querySelector(b).disabled, button, what + ": disabled while its request runs");
    await page.waitForTimeout(500); // polls come and go meanwhile
    await page.$eval(button, (e) => e.click());
    await page.click(button, { force: true }).catch(() => {});
    assert(await page.$eval(button, (e) => e.disabled), what + ": still disabled after the polls");
    release();
    await waitUntil(page, (b) => !document.querySelector(b).disabled, button, what + ": enabled once answered");
    assertEqual(count, 1, what + ": requests");
    await page.unroute("**" + route);
    for (const id of ["authModal", "settingsModal", "uninstallModal"]) await page.evaluate((m) => document.querySelector(`#${m} .modal-x`).click(), id);
    await page.mouse.click(600, 250);
  }
});

test("self-update: gone while updating, the launcher is said to be updated, not lost", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "self_updating", percent: 100 }, hasLauncherUpdate: true, launcherUpdate: { version: "0.9.4.70" } }) });
  await expectText(page, "#ctaLabel", "ОБНОВЛЕНИЕ...");
  s.state = "down";
  await waitUntil(page, () => !document.getElementById("launcherUpdated").classList.contains("hidden"), null, "the update notice", 4000);
  assertEqual(await textOf(page, "#launcherUpdatedHead"), "DV Rodu Vudivi обновлён до v0.9.4.70", "notice heading");
  assert((await textOf(page, "#launcherUpdated")).includes("в своём окне"), "where the new version went");
  assert(await isHidden(page, "#launcherLost"), "no 'not answering' notice");
  await shot(page, "launcher-updated");
  // a launcher that comes back (here: answers again) takes the notice away
  s.state = snapshot({ progress: { state: "ready" } });
  await waitUntil(page, () => document.getElementById("launcherUpdated").classList.contains("hidden"), null, "notice gone", 4000);
  assertEqual(await page.evaluate(() => document.querySelectorAll("[inert]").length), 0, "nothing inert once polls succeed");

  // the new version answering on the same address: the page loads the new version's files
  s.state = snapshot({ progress: { state: "self_updating" }, launcherUpdate: { version: "0.9.4.70" } });
  await expectText(page, "#ctaLabel", "ОБНОВЛЕНИЕ...");
  await page.evaluate(() => { window.__beforeRestart = true; });
  s.state = "down";
  await waitUntil(page, () => !document.getElementById("launcherUpdated").classList.contains("hidden"), null, "the update notice again", 4000);
  s.state = snapshot({ launcherVersion: "0.9.4.70", progress: { state: "ready" } });
  await waitUntil(page, () => window.__beforeRestart !== true && document.getElementById("launcherVerBadge").textContent === "v0.9.4.70", null, "the page reloaded from the new launcher", 5000);
  assert(await isHidden(page, "#launcherUpdated"), "no notice on the new launcher's page");
});

test("stage: it never scrolls, so clicking the main button moves nothing", async (s) => {
  const full = snapshot({ progress: { state: "ready", error: "Ошибка" }, hasLauncherUpdate: true, launcherUpdate: { version: "0.9.5" }, serverRequireAuth: true });
  const page = await s.open({ state: full });
  await s.stub("/api/play");
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  await waitUntil(page, () => !document.getElementById("betaBanner").classList.contains("hidden"), null, "callout shown");
  const top = () => page.$eval(".hero-title", (e) => e.getBoundingClientRect().top);
  const before = await top();
  const parts = await page.evaluate(() => {
    const stage = document.querySelector(".stage").getBoundingClientRect();
    return [".hero", ".news", ".dock", "#selfUpdBanner"].map((sel) => document.querySelector(sel).getBoundingClientRect().bottom <= stage.bottom + 0.5);
  });
  assertEqual(parts, [true, true, true, true], "every part stands inside the stage");
  await page.click("#primaryCta");
  await page.waitForTimeout(300);
  const scrolled = await page.evaluate(() => {
    const stage = document.querySelector(".stage");
    stage.scrollTop = 10; // what a focused button would ask for
    return stage.scrollTop;
  });
  assertEqual([scrolled, await top()], [0, before], "the stage stays where it was");
});

// ---------- real flows: the launcher against the update server run.sh started ----------
// These run last and in this order: the install leaves a game for the menu and the uninstall.

const gameFile = (name) => readFileSync(path.join(WORK, "game", name));
const installed = (name) => path.join(INSTALL_DIR, name);
const sameFile = (name) => existsSync(installed(name)) && readFileSync(installed(name)).equals(gameFile(name));
const firstSnapshot = (page) =>
  waitUntil(page, () => document.getElementById("progPhase").textContent !== "Подключение...", null, "first snapshot");
// Without toasts and with the pointer off the cards, so the picture shows the state alone.
const shot = async (page, name) => {
  ensureDir(screenshotDir);
  await page.evaluate(() => document.getElementById("toastWrap").replaceChildren());
  await page.mouse.move(700, 300);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(screenshotDir, name + ".png") });
};

test("real news: three cards from the feed of five; the reader shows the published picture", async (s) => {
  const page = await s.open();
  await waitUntil(page, (title) => document.querySelector("#newsGrid .nc-title")?.textContent === title, NEWS_TITLES[0], "cards from the feed", 10000);
  const cards = await page.$$eval("#newsGrid .news-card", (list) =>
    list.map((c) => [c.querySelector(".nc-badge").textContent, c.querySelector(".nc-title").textContent, c.querySelector(".news-card-bg").style.backgroundImage]),
  );
  assertEqual(cards, [
    ["ГОРЯЧЕЕ", NEWS_TITLES[0], `url("/api/news-img/${NEWS_PICTURE}")`],
    ["ПАТЧ", NEWS_TITLES[1], 'url("hero.jpg")'],
    ["ПАТЧ", NEWS_TITLES[2], 'url("hero.jpg")'],
  ], "the first three items of the feed");

  await page.click(".news-card >> nth=0");
  assertEqual(
    [await textOf(page, "#nmCategory"), await textOf(page, "#nmDate"), await textOf(page, "#nmTitle"), await page.$eval("#nmBody", (e) => e.innerText)],
    ["СОБЫТИЕ", "10.03.2027", NEWS_TITLES[0], "Текст новости 1.\nВторая строка."],
    "reader texts",
  );
  // the picture arrives through the launcher, byte for byte as published
  await waitUntil(page, () => document.getElementById("nmImg").complete && document.getElementById("nmImg").naturalWidth > 0, null, "reader picture loaded", 10000);
  assertEqual(await page.$eval("#nmImg", (e) => [e.naturalWidth, e.naturalHeight]), [320, 180], "reader picture size");
  const served = await page.evaluate(async (name) => {
    const r = await fetch("/api/news-img/" + name);
    return { status: r.status, type: r.headers.get("content-type"), bytes: [...new Uint8Array(await r.arrayBuffer())] };
  }, NEWS_PICTURE);
  assertEqual([served.status, served.type], [200, "image/png"], "picture answer");
  assert(Buffer.from(served.bytes).equals(readFileSync(path.join(WORK, "repo", "news", "img", NEWS_PICTURE))), "picture bytes as published");
  const missing = await page.evaluate(() => fetch("/api/news-img/none.png").then((r) => r.status));
  assert(missing >= 400, "an unpublished picture is not served: " + missing);
});

test("real sign-in: error line for a wrong password, welcome toast, sign-out", async (s) => {
  const page = await s.open();
  await firstSnapshot(page);
  await expectText(page, "#acctName", "Войти в аккаунт");
  await page.click("#accountBtn");
  await page.fill("#loginUser", "Commander_RU");
  await page.fill("#loginPass", "wrong-password");
  await page.click("#btnLoginSubmit");
  await expectText(page, "#loginErr", "Неверный логин или пароль", 10000);
  assert(!(await isHidden(page, "#authModal")), "dialog stays open after a refusal");
  assertEqual((await launcherState(s.baseURL)).loggedIn, false, "not signed in after a refusal");

  await page.fill("#loginPass", "Volk-2027");
  await page.press("#loginPass", "Enter");
  // the server checks the password the slow way (PBKDF2), which takes seconds on a busy machine
  await expectToast(page, "Добро пожаловать, Commander_RU!", false, 10000);
  assert(await isHidden(page, "#authModal"), "dialog closed after signing in");
  await expectText(page, "#acctName", "Commander_RU");
  assertEqual([await textOf(page, "#acctAva"), await textOf(page, "#acctBadge")], ["C", "ЗБТ 2027"], "account button");
  assertEqual((await launcherState(s.baseURL)).loggedIn, true, "the launcher holds the session");

  await page.click("#accountBtn");
  assert(!(await isHidden(page, "#authSignedInView")), "signed-in view");
  assertEqual([await textOf(page, "#pbName"), await textOf(page, "#pbBadge")], ["Commander_RU", "ЗБТ 2027"], "profile box");
  await page.click("#btnLogout");
  await expectToast(page, "Вы вышли из аккаунта", false);
  await expectText(page, "#acctName", "Войти в аккаунт");
  assertEqual((await launcherState(s.baseURL)).loggedIn, false, "session dropped");
});

test("real install: from УСТАНОВИТЬ through the bar, pause and ПРОДОЛЖИТЬ to ИГРАТЬ", async (s) => {
  const page = await s.open();
  await firstSnapshot(page);

  // a fresh folder, the main channel, both shortcuts and a 2 МБ/с limit, all through the dialog
  await page.click("#railSettings");
  await page.fill("#setInstallDir", INSTALL_DIR);
  await page.selectOption("#setChannel", "release");
  await page.selectOption("#setSpeed", "2048");
  await page.check("#setDesktopSC");
  await page.check("#setStartSC");
  await page.waitForTimeout(300);
  await shot(page, "settings");
  await page.click("#btnSaveSettings");
  await expectToast(page, "Настройки сохранены", false);
  await expectText(page, "#ctaLabel", "УСТАНОВИТЬ", 15000);
  await expectText(page, "#statAvailable", "v1.0.0", 5000);
  assertEqual([await textOf(page, "#statInstalled"), await textOf(page, "#statSize"), await page.$eval("#installPathLabel", (e) => e.title)], ["Не установлена", "12.5 МБ", INSTALL_DIR], "figures before installing");
  await page.waitForTimeout(300);
  await shot(page, "not-installed");

  await page.click("#primaryCta");
  await waitUntil(page, () => /^ЗАГРУЗКА \d+%$/.test(document.getElementById("ctaLabel").textContent), null, "downloading", 10000);
  // metrics once the speed is measured: done / total · speed · time left
  await waitUntil(page, () => /^[\d.]+ [КМ]Б \/ 12\.5 МБ · [\d.]+ [КМ]Б\/с · ~\d/.test(document.getElementById("progMetrics").textContent), null, "download metrics", 8000);
  const during = await page.evaluate(() => ({
    enabled: !document.getElementById("primaryCta").disabled,
    pause: !document.getElementById("btnPause").classList.contains("hidden"),
    group: !document.getElementById("dlMiniBtns").classList.contains("hidden"),
    width: parseFloat(document.getElementById("progFill").style.width),
    phase: document.getElementById("progPhase").textContent,
  }));
  assert(!during.enabled && during.pause && during.group, "download controls: " + JSON.stringify(during));
  assert(during.width > 0 && during.width < 100, "bar part-filled: " + during.width);
  assert(during.phase.startsWith("Загрузка"), "phase names the download: " + during.phase);
  await shot(page, "downloading");
  await page.click("#btnPause");
  await expectText(page, "#ctaLabel", "ПРОДОЛЖИТЬ", 5000);
  const paused = await page.evaluate(() => ({
    enabled: !document.getElementById("primaryCta").disabled,
    pause: !document.getElementById("btnPause").classList.contains("hidden"),
    barPaused: document.getElementById("progFill").classList.contains("paused"),
  }));
  assertEqual(paused, { enabled: true, pause: false, barPaused: true }, "paused controls");
  const held = (await launcherState(s.baseURL)).progress;
  await page.waitForTimeout(1200);
  const later = (await launcherState(s.baseURL)).progress;
  assertEqual([later.state, later.bytesDone], ["paused", held.bytesDone], "nothing downloads while paused");
  assert(!sameFile("assets.pak"), "paused before the big file was complete");

  await page.click("#primaryCta");
  await waitUntil(page, () => /^ЗАГРУЗКА \d+%$/.test(document.getElementById("ctaLabel").textContent), null, "downloading again", 10000);
  // resumed from the partial files, not started over
  let resumed = null;
  for (let i = 0; i < 100 && !resumed; i++) {
    const p = (await launcherState(s.baseURL)).progress;
    if (p.state === "downloading" && p.bytesDone > 0) resumed = p;
    else if (p.state === "ready") break;
    else await page.waitForTimeout(100);
  }
  assert(resumed && resumed.bytesDone >= held.bytesDone, `resumed at ${resumed && resumed.bytesDone}, paused at ${held.bytesDone}`);
  // the 2 МБ/с limit holds, measured from the bytes themselves; the margin covers the
  // launcher reporting progress only every 0.18 s
  const [a, ta] = [(await launcherState(s.baseURL)).progress.bytesDone, Date.now()];
  await page.waitForTimeout(1500);
  const [b, tb] = [(await launcherState(s.baseURL)).progress.bytesDone, Date.now()];
  const rate = ((b - a) / (tb - ta)) * 1000;
  assert(rate > 0 && rate < 2.6 * MB, "the 2 МБ/с limit holds: " + Math.round(rate) + " B/s");

  await expectText(page, "#ctaLabel", "ИГРАТЬ", 40000);
  const ready = await page.evaluate(() => ({
    enabled: !document.getElementById("primaryCta").disabled,
    bar: document.getElementById("progFill").classList.contains("ready") && parseFloat(document.getElementById("progFill").style.width) === 100,
    group: !document.getElementById("dlMiniBtns").classList.contains("hidden"),
  }));
  assertEqual(ready, { enabled: true, bar: true, group: false }, "ready controls");
  await expectText(page, "#statInstalled", "v1.0.0");
  for (const [name] of GAME_FILES) assert(sameFile(name), name + " installed as published");
  await page.waitForTimeout(300);
  await shot(page, "ready");
});

test("real game menu: repair, shortcuts, cache, folder", async (s) => {
  const page = await s.open();
  await expectText(page, "#ctaLabel", "ИГРАТЬ", 10000);
  const choose = async (item) => {
    await page.evaluate(() => document.getElementById("toastWrap").replaceChildren());
    await page.click("#btnGameMenu");
    assert(!(await isHidden(page, "#gameMenuPopover")), "menu open");
    await page.click(item);
    assert(await isHidden(page, "#gameMenuPopover"), item + ": menu closed after choosing");
  };

  // a damaged file comes back as published; the installed release is shown all the while
  writeFileSync(installed("assets.pak"), "damaged");
  await choose("#menuRepair");
  await expectToast(page, "Запущена проверка целостности (SHA-256)", false);
  await waitUntil(page, () => document.getElementById("ctaLabel").textContent !== "ИГРАТЬ", null, "repair under way", 5000);
  const shownDuring = new Set();
  let downloadSeen = false;
  for (let i = 0; i < 600; i++) {
    const [caption, figure] = await page.evaluate(() => ["ctaLabel", "statInstalled"].map((id) => document.getElementById(id).textContent));
    if (caption === "ИГРАТЬ") break;
    shownDuring.add(figure);
    if (!downloadSeen && caption.startsWith("ЗАГРУЗКА")) {
      downloadSeen = true;
      await shot(page, "repair-in-progress");
    }
    await page.waitForTimeout(50);
  }
  assertEqual([...shownDuring], ["v1.0.0"], "the installed version during the repair");
  assert(downloadSeen, "the repair downloaded the damaged file");
  await expectText(page, "#ctaLabel", "ИГРАТЬ", 30000);
  assert(sameFile("assets.pak"), "repair restored the damaged file");

  await choose("#menuShortcuts");
  await expectToast(page, "Ярлыки созданы на Рабочем столе и в меню «Пуск»", false);
  const home = path.join(WORK, "home");
  assert(existsSync(path.join(home, "Desktop", "DV Varer.desktop")), "desktop shortcut written");
  assert(existsSync(path.join(home, ".local", "share", "applications", "DV Varer")), "menu folder written");

  mkdirSync(installed("cache"), { recursive: true });
  writeFileSync(path.join(installed("cache"), "shader.bin"), "x");
  await choose("#menuCleanCache");
  await expectToast(page, "Кэш клиента очищен", false);
  assert(!existsSync(installed("cache")), "cache folder removed");
  assert(sameFile("DV Varer.exe"), "the game itself left alone");

  await choose("#menuOpenDir");
  await expectToast(page, "Папка: " + INSTALL_DIR, false);
});

test("real uninstall: the one automatic opening with --uninstall, then from the menu", async (s) => {
  // The uninstall entry starts the launcher again: the running one takes the request and the
  // second start ends.
  assertEqual(await startLauncherAgain(["--uninstall"]), 0, "the second start's exit status");
  {
    const page = await s.open();
    await waitUntil(page, () => !document.getElementById("uninstallModal").classList.contains("hidden"), null, "uninstall dialog opens by itself", 10000);
    await page.click("#uninstallModal [data-close]");
    await page.waitForTimeout(800);
    assert(await isHidden(page, "#uninstallModal"), "not reopened by later snapshots");
    // The entry used again opens the dialog again in the same page.
    assertEqual(await startLauncherAgain(["--uninstall"]), 0, "the third start's exit status");
    await waitUntil(page, () => !document.getElementById("uninstallModal").classList.contains("hidden"), null, "uninstall dialog opens again", 10000);
    await page.click("#uninstallModal [data-close]");
    await expectText(page, "#ctaLabel", "ИГРАТЬ", 5000);

    // keeping the profile: the game goes, the player's config.json stays
    await page.click("#btnGameMenu");
    await page.click("#menuUninstall");
    assert(await page.$eval("#chkKeepProfile", (e) => e.checked), "keep profile ticked at first");
    await page.click("#btnConfirmUninstall");
    await expectToast(page, "DV Varer удалена с компьютера", false);
    assert(await isHidden(page, "#uninstallModal"), "dialog closed");
    await expectText(page, "#ctaLabel", "УСТАНОВИТЬ", 15000);
    assertEqual(
      ["DV Varer.exe", "assets.pak", ".dv_installed.json", "config.json"].map((n) => existsSync(installed(n))),
      [false, false, false, true],
      "files left after uninstalling with the profile kept",
    );
    assert(!existsSync(path.join(WORK, "home", "Desktop", "DV Varer.desktop")), "shortcut removed");
  }

  // without the profile the folder goes too
  const page = await s.open();
  await firstSnapshot(page);
  await expectText(page, "#ctaLabel", "УСТАНОВИТЬ", 15000);
  await page.click("#btnGameMenu");
  await page.click("#menuUninstall");
  await page.uncheck("#chkKeepProfile");
  await page.click("#btnConfirmUninstall");
  await expectToast(page, "DV Varer удалена с компьютера", false);
  assert(!existsSync(INSTALL_DIR), "install folder removed with the profile");
});
