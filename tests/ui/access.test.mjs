// The page at the sizes players' screens give it, to axe-core, and by keyboard alone.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { BASE_URL, MB, assert, assertEqual, audit, ensureDir, expectText, expectToast, pageTest as test, snapshot, waitUntil } from "./harness.mjs";

const screenshotDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "screenshots");

// [name, window size in CSS pixels, zoom]
const SIZES = [
  ["1180x700", { width: 1180, height: 700 }, 1], // the window's own size
  ["1366x768-125", { width: 1093, height: 582 }, 1.25], // the work area of a 1366×768 screen at 125 %
  ["1366x768-150", { width: 911, height: 486 }, 1.5],
  ["1024x600", { width: 1024, height: 600 }, 1],
  ["1180x700-200", { width: 590, height: 350 }, 2], // the window's size at 200 % zoom
];

const STATES = {
  // a signed-out player on a closed beta: the sign-in prompt stands in the middle
  prompt: snapshot({
    serverRequireAuth: true,
    settings: { channel: "beta" },
    progress: { state: "auth_required", phase: "Требуется вход в аккаунт Drevanta ID" },
  }),
  downloading: snapshot({
    progress: {
      state: "downloading",
      percent: 30.1,
      phase: "Загрузка (2 / 3): assets.pak",
      bytesDone: 81.3 * MB,
      bytesTotal: 270.2 * MB,
      speedBps: 25 * MB,
      etaSec: 75,
    },
    manifest: { version: "1.0.1", totalBytes: 270.2 * MB, downloadBytes: 270.2 * MB },
  }),
  update: snapshot({
    hasLauncherUpdate: true,
    launcherUpdate: { version: "0.9.5" },
    progress: { state: "update_available", phase: "Доступно обновление 1.0.1 (загрузка 40 КБ)", installedVersion: "1.0.0", availableVersion: "1.0.1" },
    manifest: { version: "1.0.1", totalBytes: 270.2 * MB, downloadBytes: 40 * 1024 },
  }),
};

// How much of each element lies outside the viewport, in CSS pixels; 0 is fully inside.
const outside = (page, selectors) =>
  page.evaluate((list) => {
    const width = window.innerWidth;
    const height = window.innerHeight;
    return list.map((selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return selector + " is not drawn";
      return Math.max(0, -r.left, -r.top, r.right - width, r.bottom - height);
    });
  }, selectors);

test("every size: the main button, the game menu and the close button stay inside the window", async (s) => {
  ensureDir(screenshotDir);
  for (const [name, viewport, zoom] of SIZES) {
    const page = await s.open({ state: STATES.prompt, viewport, zoom });
    for (const [stateName, state] of Object.entries(STATES)) {
      s.state = state;
      await waitUntil(page, (want) => document.getElementById("progPhase").title === want, state.progress.phase, stateName + " drawn");
      const what = `${name}, ${stateName}`;
      assertEqual(await outside(page, ["#primaryCta", "#btnGameMenu", "#btnClose"]), [0, 0, 0], what + ": px outside the window");
      // at the window's own size the figures of a download are whole
      if (name === "1180x700" && stateName === "downloading") {
        const metrics = await page.$eval("#progMetrics", (e) => [e.textContent, e.scrollWidth <= e.clientWidth]);
        assertEqual(metrics, ["81.3 МБ / 270.2 МБ · 25.0 МБ/с · ~1 мин 15 с", true], what + ": the figures");
      }
      await audit(page, what);
      await page.screenshot({ path: path.join(screenshotDir, `size-${name}-${stateName}.png`) });
    }
    await s.close();
  }
});

test("axe-core: dialogs, the game menu, an error and a lost launcher", async (s) => {
  const offline = snapshot({
    serverOnline: false,
    progress: { state: "error", phase: "Нет связи с сервером", error: "Сервер Drevanta Games временно недоступен. Проверьте подключение к интернету." },
  });
  const page = await s.open({ state: offline });
  await expectText(page, "#ctaLabel", "ПОВТОРИТЬ");
  await audit(page, "the offline page");
  const err = await page.$eval("#progErr", (e) => e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth);
  assert(err, "the offline advice is whole");
  for (const [opener, dialog] of [["#accountBtn", "#authModal"], ["#railSettings", "#settingsModal"], [".news-card", "#newsModal"]]) {
    await page.click(opener);
    await audit(page, dialog);
    await page.click(dialog + " .modal-x");
  }
  await page.click("#btnGameMenu");
  await audit(page, "the game menu");
  await page.click("#menuUninstall");
  await audit(page, "#uninstallModal");
  await page.click("#uninstallModal .modal-x");
  s.state = "down";
  await waitUntil(page, () => !document.getElementById("launcherLost").classList.contains("hidden"), null, "the lost notice", 10000);
  await audit(page, "the lost launcher");
});

test("keyboard only: the news reader, the game menu's uninstall, and focus back where it started", async (s) => {
  const page = await s.open({ state: snapshot({ progress: { state: "ready", installedVersion: "1.0.0" } }) });
  await s.stub("/api/uninstall");
  await expectText(page, "#ctaLabel", "ИГРАТЬ");
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return e.id || (e.classList.contains("news-card") ? "card:" + e.querySelector(".nc-title").textContent : e.tagName);
  });
  // Tab from the start of the page to the first news card; bounded by the page's tab stops
  const tabTo = async (want, limit = 40) => {
    for (let i = 0; i < limit; i++) {
      const at = await focused();
      if (want(at)) return at;
      await page.keyboard.press("Tab");
    }
    throw new Error("Tab never reached the target; last at " + (await focused()));
  };
  const card = await tabTo((at) => at.startsWith("card:"));
  for (const key of ["Enter", " "]) {
    await page.keyboard.press(key);
    await waitUntil(page, () => !document.getElementById("newsModal").classList.contains("hidden"), null, `the reader opened by ${key}`);
    assertEqual(await page.$eval("#nmTitle", (e) => e.textContent), card.slice(5), "the reader shows the card's news");
    await page.keyboard.press("Escape"); // no key closes a dialog
    assert(await page.$eval("#newsModal", (e) => !e.classList.contains("hidden")), "Escape leaves the reader open");
    await tabTo((at) => at === "" || at === "BUTTON"); // the reader's ✕ and Понятно have no id
    await page.keyboard.press("Enter");
    await waitUntil(page, () => document.getElementById("newsModal").classList.contains("hidden"), null, "the reader closed");
    assertEqual(await focused(), card, "focus back on the card");
  }

  await tabTo((at) => at === "btnGameMenu");
  assertEqual(await page.$eval("#btnGameMenu", (e) => e.getAttribute("aria-expanded")), "false", "menu closed at first");
  await page.keyboard.press("Enter");
  assertEqual(await page.$eval("#btnGameMenu", (e) => e.getAttribute("aria-expanded")), "true", "menu said open");
  assertEqual(await focused(), "menuRepair", "focus on the menu's first entry");
  await tabTo((at) => at === "menuUninstall", 6);
  await page.keyboard.press("Enter");
  await waitUntil(page, () => !document.getElementById("uninstallModal").classList.contains("hidden"), null, "the uninstall dialog");
  assertEqual(await page.$eval("#gameMenuPopover", (e) => e.classList.contains("hidden")), true, "menu closed behind the dialog");
  await tabTo((at) => at === "btnConfirmUninstall", 6);
  await page.keyboard.press("Enter");
  await expectToast(page, "DV Varer удалена с компьютера", false);
  assertEqual(s.requestsTo("/api/uninstall").length, 1, "one uninstall request");
  assertEqual(await focused(), "btnGameMenu", "focus back on the menu's button");

  // the menu closes when the focus leaves it, and Tab past its end lands beside its button
  await page.keyboard.press("Enter");
  await tabTo((at) => at === "menuUninstall", 6);
  await page.keyboard.press("Tab");
  assertEqual(await page.$eval("#gameMenuPopover", (e) => e.classList.contains("hidden")), true, "menu closed once the focus left it");
  assert((await focused()) !== "BODY", "the focus went on to the dock, not to the page");
  s.audited = true; // audited by the tests above in these states
});

test("the browser's icon request is answered with the emblem", async (s) => {
  const response = await fetch(new URL("/favicon.ico", BASE_URL), { signal: AbortSignal.timeout(5000) });
  const body = Buffer.from(await response.arrayBuffer());
  assertEqual([response.status, response.headers.get("content-type")], [200, "image/vnd.microsoft.icon"], "the answer");
  assertEqual([...body.subarray(0, 4)], [0, 0, 1, 0], "an icon file's header");
  s.audited = true; // no page opened
});
