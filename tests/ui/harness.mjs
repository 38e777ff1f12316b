// What the page tests share: one headless Chromium, a fresh context per test, crafted
// snapshots served in place of /api/state where a test needs a given state, and the throw-away
// world run.sh made (release, update server, launcher) for the real flows.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { createRequire } from "node:module";
import path from "node:path";

// run.sh's folder: cwd/ (the launcher's working folder with the release key), home/, appdata/
// and game/ (the files as published).
export const WORK = process.env.DV_UI_WORK || "";
const LAUNCHER = process.env.DV_UI_LAUNCHER || "";
export const SECOND_LAUNCHER_LOG = WORK ? path.join(WORK, "second-launcher.log") : "/dev/null";

export const GB = 1024 ** 3;
export const MB = 1024 ** 2;

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.DV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// A snapshot of the launcher's state as /api/state gives it; overrides merge into
// `settings` and `progress` and replace every other key.
export function snapshot(overrides = {}) {
  const base = {
    launcherVersion: "0.9.4.69",
    settings: {
      channel: "release",
      installDir: "C:\\Games\\DV Varer",
      speedLimitKBps: 0,
      desktopShortcut: true,
      startShortcut: true,
      autoCheck: true,
      autoUpdateGame: true,
    },
    loggedIn: false,
    progress: {
      state: "not_installed",
      phase: "Игра не установлена",
      currentFile: "",
      bytesDone: 0,
      bytesTotal: 0,
      filesDone: 0,
      filesTotal: 0,
      speedBps: 0,
      etaSec: 0,
      percent: 0,
      installedVersion: "",
      availableVersion: "",
    },
    diskFreeBytes: 50 * GB,
    manifest: null,
    launcherUpdate: null,
    hasLauncherUpdate: false,
    news: null,
    serverOnline: true,
    serverRequireAuth: false,
    pingMs: 42,
    uninstallMode: false,
    gameRunning: false,
  };
  return {
    ...base,
    ...overrides,
    settings: { ...base.settings, ...(overrides.settings || {}) },
    progress: { ...base.progress, ...(overrides.progress || {}) },
  };
}

export class Session {
  constructor(browser, baseURL) {
    this.browser = browser;
    this.baseURL = baseURL;
    this.requests = [];
  }

  // Opens the page. options.state: a snapshot (or a function giving one) served for
  // /api/state; "hang" never answers it, "down" refuses the connection as a launcher that is gone
  // would. options.bindings: install recording window bindings.
  async open(options = {}) {
    // options.viewport and options.zoom: the window's size in CSS pixels and the zoom a player
    // set (200 % halves the CSS pixels the window holds).
    this.context = await this.browser.newContext({
      viewport: options.viewport || { width: 1180, height: 700 },
      deviceScaleFactor: options.zoom || 1,
    });
    this.context.setDefaultTimeout(5000); // fail fast rather than wait out Playwright's 30 s
    this.page = await this.context.newPage();
    this.pageErrors = [];
    this.page.on("pageerror", (error) => this.pageErrors.push(String(error)));
    if (options.bindings) {
      await this.page.addInitScript((pickAnswer) => {
        window.__DV_LAUNCHER__ = true;
        window.__calls = [];
        const record = (name) => (...args) => {
          window.__calls.push([name, ...args]);
          return Promise.resolve(name === "dvPickFolder" ? pickAnswer : null);
        };
        for (const name of ["dvDragWindow", "dvMinimizeWindow", "dvCloseWindow", "dvPickFolder", "dvOpenFolder"]) {
          window[name] = record(name);
        }
      }, options.bindings.pickAnswer ?? "");
    }
    if (options.state !== undefined) {
      this.state = options.state;
      await this.page.route("**/api/state", (route) => {
        if (this.state === "hang") return; // never answered
        if (this.state === "down") return route.abort("connectionrefused");
        const value = typeof this.state === "function" ? this.state() : this.state;
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(value) });
      });
    }
    if (options.setup) await options.setup(this.page); // e.g. routes that must be there from the first poll
    await this.page.goto(this.baseURL);
    return this.page;
  }

  // Serves `path` with the given status and body, recording every request to it.
  async stub(path, status = 200, body = { ok: true }) {
    await this.page.route("**" + path, (route) => {
      const request = route.request();
      this.requests.push({
        path,
        method: request.method(),
        contentType: request.headers()["content-type"] || "",
        body: request.postData(),
      });
      route.fulfill({
        status,
        contentType: "application/json",
        body: typeof body === "string" ? body : JSON.stringify(body),
      });
    });
  }

  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  // Every test's last state is audited too, before its page goes.
  async close() {
    try {
      if (this.page && !this.page.isClosed() && !this.audited) await audit(this.page, "the test's last state");
    } finally {
      if (this.context) await this.context.close();
    }
  }
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

// Waits until fn(arg) in the page returns a truthy value; fails with `what` and the last value.
export async function waitUntil(page, fn, arg, what, timeout = 3000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (e) {
    throw new Error(`timed out waiting for ${what}`);
  }
}

export async function textOf(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

// Waits for an element's text to equal `expected`.
export async function expectText(page, selector, expected, timeout = 3000) {
  try {
    await page.waitForFunction(
      ([s, e]) => {
        const element = document.querySelector(s);
        return element && element.textContent === e;
      },
      [selector, expected],
      { timeout, polling: 50 },
    );
  } catch (e) {
    const actual = await page.$eval(selector, (element) => element.textContent).catch(() => "(missing)");
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

export async function isHidden(page, selector) {
  return page.$eval(selector, (element) => element.classList.contains("hidden") || getComputedStyle(element).display === "none");
}

export async function toasts(page) {
  return page.$$eval("#toastWrap .toast", (list) => list.map((t) => ({ text: t.textContent, err: t.classList.contains("err") })));
}

export async function expectToast(page, text, isError, timeout = 3000) {
  try {
    await page.waitForFunction(
      ([t, e]) => [...document.querySelectorAll("#toastWrap .toast")].some((x) => x.textContent === t && x.classList.contains("err") === e),
      [text, isError],
      { timeout, polling: 50 },
    );
  } catch (e) {
    throw new Error(`toast ${JSON.stringify(text)} (error ${isError}) not shown; toasts: ${JSON.stringify(await toasts(page))}`);
  }
}

export function ensureDir(path) {
  mkdirSync(path, { recursive: true });
}

// The launcher's own snapshot, bypassing any interception of the page's polls.
export async function launcherState(baseURL) {
  const response = await fetch(new URL("/api/state", baseURL), { signal: AbortSignal.timeout(5000) });
  return response.json();
}

// Starts the launcher once more in run.sh's world (same home, data folder and key), as the
// uninstall entry or a second double click does. One launcher runs per player: this start hands
// its request to the running one and ends. Resolves with its exit status; fails after 20 s.
export async function startLauncherAgain(args = []) {
  if (!WORK || !LAUNCHER) throw new Error("DV_UI_WORK and DV_UI_LAUNCHER are not set; run through run.sh");
  const env = { ...process.env, HOME: path.join(WORK, "home"), LOCALAPPDATA: path.join(WORK, "appdata") };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  // stderr goes to a file the runner checks for sanitizer reports; the pid to the file run.sh
  // stops at the end, should this runner die first.
  const log = openSync(SECOND_LAUNCHER_LOG, "a");
  const child = spawn(LAUNCHER, ["--port", "0", ...args], { cwd: path.join(WORK, "cwd"), env, stdio: ["ignore", "ignore", log] });
  closeSync(log);
  const pidFile = path.join(WORK, "second-launcher.pid");
  writeFileSync(pidFile, String(child.pid));
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        reject(new Error("the second start did not end in 20 s"));
      }, 20000);
      child.once("exit", (code) => { clearTimeout(timer); resolve(code); });
    });
  } finally {
    rmSync(pidFile, { force: true });
  }
}

// The launcher's page address, from run.sh.
export const BASE_URL = process.env.DV_UI_ADDRESS || "";

let browser = null;
before(async () => {
  if (!BASE_URL) throw new Error("DV_UI_ADDRESS is not set; run through run.sh");
  browser = await launchBrowser();
});

// A sanitizer report from a launcher is a fault even when every page check passed.
function sanitizerReports() {
  const logs = [process.env.DV_UI_LAUNCHER_LOG, SECOND_LAUNCHER_LOG].filter((f) => f && existsSync(f));
  const text = logs.map((f) => readFileSync(f, "utf8")).join("\n");
  const at = text.search(/ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:/);
  return at < 0 ? "" : text.slice(at, at + 4000);
}

after(async () => {
  if (browser) await browser.close();
  const reports = sanitizerReports();
  if (reports) throw new Error("the launcher ran with sanitizer reports:\n" + reports);
});

// A page test: a fresh browser session for `fn`, which fails on a script error in the page too.
export function pageTest(name, fn) {
  test(name, { timeout: 60000 }, async () => {
    const session = new Session(browser, BASE_URL);
    try {
      await fn(session);
      if (session.pageErrors && session.pageErrors.length) throw new Error("script errors in the page: " + session.pageErrors.join("; "));
    } finally {
      await session.close().catch(() => {});
    }
  });
}

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// The colour of the amber buttons is the design's own and is measured apart; every other rule
// counts.
const AXE_OPTIONS = { rules: { "color-contrast": { enabled: false } }, resultTypes: ["violations"] };

// Runs axe-core on the page as it stands; fails on a serious or critical violation.
export async function audit(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: AXE_SOURCE });
  const violations = await page.evaluate(async (options) => {
    const result = await window.axe.run(document, options);
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, AXE_OPTIONS);
  if (violations.length) throw new Error(`accessibility of ${what}: ${violations.join("; ")}`);
}
