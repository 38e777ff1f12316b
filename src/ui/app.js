// The launcher page's controller: polls the launcher's state snapshot, has the page redrawn
// from it and turns clicks into requests to the local API and calls of the window's bindings.
// It keeps nothing of its own beyond the last snapshot.
import { api, callBinding, jsonObject, request } from "./api.js";
import { closeModal, closeGameMenu, openModal, setUpDialogs } from "./dialogs.js";
import { $, setShown, setText, toast } from "./dom.js";
import { ctaRow, errorText, firstChar, fmtBytes, launcherUpdateVersion, signedInUser } from "./format.js";
import { setUpNews } from "./news.js";
import { renderState as drawState } from "./render.js";
import { T } from "./texts.js";

const POLL_INTERVAL_MS = 350;
// A poll that hangs is given up after this long, so a stalled launcher cannot pile up
// pending requests and starve the page's action requests of connections.
const POLL_TIMEOUT_MS = 5000;
// Polls that got no answer in a row before the page says the launcher is gone (about a second
// when its port refuses, a few seconds more when it hangs).
const LOST_AFTER_FAILED_POLLS = 3;
// How long ПОВТОРИТЬ waits for its check at most, in polls (about 20 s).
const RETRY_POLLS_MAX = 60;

let state = null;
let uninstallPromptShown = false;
// The uninstalls handed over by later starts that this page has seen: each new one opens the
// dialog again, though it was shown and closed before.
let uninstallRequestsSeen = 0;
let failedPolls = 0;
let launcherGone = false;
// A check the player asked for with ПОВТОРИТЬ is running.
let retrying = false;
// Controls whose request is in flight; a redraw leaves them disabled.
const busy = new Set();

// Wraps an async click handler: a transport failure ends it silently.
function handler(fn) {
  return (event) => {
    Promise.resolve()
      .then(() => fn(event))
      .catch(() => {});
  };
}

// The snapshot last drawn, in the form `drawnForm` gives: a timed poll that brings the same back
// draws nothing and parses nothing, so a page at rest costs the engine little more than the fetch.
// The answer's own text is kept too: the very same text again is not even looked into.
let drawnText = null;
let drawnAnswer = null;

// An answer's text with the free space as the page shows it: the free space moves with every
// write anywhere on that disk, and a change the page would not show is no reason to redraw.
function drawnForm(text) {
  return text.replace(/"diskFreeBytes":(\d+)/, (_, bytes) => `"diskFreeBytes":"${fmtBytes(bytes)}"`);
}

// `timed`: the page's own cadence, rather than a poll after the player's action (which always
// redraws, since the page's own marks, such as a busy button, may have changed since).
async function pollState(timed = false) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), POLL_TIMEOUT_MS);
  try {
    const answer = await request("/api/state", undefined, { signal: abort.signal });
    failedPolls = 0;
    setLauncherLost(false);
    if (timed && answer.ok && answer.text === drawnAnswer) return;
    const form = drawnForm(answer.text);
    if (timed && answer.ok && form === drawnText) {
      drawnAnswer = answer.text;
      return;
    }
    const data = jsonObject(answer.text);
    if (answer.ok && Object.keys(data).length > 0) {
      if (leftVersion && data.launcherVersion && data.launcherVersion !== leftVersion) {
        leftVersion = "";
        window.location.reload();
        return;
      }
      drawnText = form;
      drawnAnswer = answer.text;
      renderState(data);
    }
  } catch (e) {
    // keep the last snapshot; the next tick tries again
    failedPolls++;
    if (failedPolls >= LOST_AFTER_FAILED_POLLS) setLauncherLost(true);
  } finally {
    clearTimeout(timer);
  }
}

function poll() {
  pollState(true);
}

function renderState(snapshot) {
  state = snapshot;
  drawState(snapshot, busy, retrying);
  const requests = Number(snapshot.uninstallRequests) || 0;
  const requestedAgain = requests > uninstallRequestsSeen;
  uninstallRequestsSeen = Math.max(uninstallRequestsSeen, requests);
  if (snapshot.uninstallMode === true && (!uninstallPromptShown || requestedAgain)) {
    uninstallPromptShown = true;
    openModal("uninstallModal");
  }
}

// The launcher's process is gone or hangs: say so, and make the page's actions inert (the
// window can still be moved, minimised and closed) until a poll is answered again. Gone while
// it was updating itself, it has started its new version, which serves its page at an address
// of its own: that is what the player is told.
// The new version takes over the old one's port, so the polls find it: a page that answers with
// another version than the one that left is the new launcher's, and its own files are loaded.
let leftVersion = "";
function setLauncherLost(lost) {
  if (lost === launcherGone) return;
  launcherGone = lost;
  const updated = lost && state && state.progress && state.progress.state === "self_updating";
  if (updated) leftVersion = String(state.launcherVersion || "");
  if (updated) {
    const version = launcherUpdateVersion(state);
    setText("launcherUpdatedHead", version ? T.launcherUpdatedTo + version : T.launcherUpdated);
  }
  $("launcherUpdated").classList.toggle("hidden", !updated);
  $("launcherLost").classList.toggle("hidden", !lost || updated);
  if (lost) {
    document.querySelectorAll(".modal-backdrop:not(.hidden)").forEach((dialog) => closeModal(dialog.id));
    closeGameMenu();
  }
  for (const element of [document.querySelector(".body-row"), $("accountBtn"), $("btnRefresh")]) element.inert = lost;
  // The server indicator is the launcher's view; without the launcher there is none.
  if (lost) {
    $("serverDot").classList.remove("online", "offline");
    setText("serverStatusText", T.launcherLost);
  } else if (state) {
    renderState(state);
  }
}

// Keeps the buttons of one action disabled while its request runs and until the poll after it
// has been drawn, so a second click cannot send it again; the main button then takes what the
// snapshot says.
async function whileBusy(buttons, fn) {
  const list = Array.isArray(buttons) ? buttons : [buttons];
  if (list.some((button) => button.disabled)) return;
  for (const button of list) {
    busy.add(button);
    button.disabled = true;
  }
  try {
    await fn();
  } finally {
    for (const button of list) {
      busy.delete(button);
      button.disabled = button === $("primaryCta") ? !ctaRow(state).enabled : false;
    }
  }
}

function openAuthModal() {
  const user = signedInUser(state);
  if (user) {
    setShown("authSignedInView", true);
    setShown("authFormsView", false);
    setText("pbAva", firstChar(user.username, T.emptyNameAvatar));
    setText("pbName", user.username || "");
    setText("pbBadge", user.badge || T.defaultBadge);
  } else {
    setShown("authFormsView", true);
    setShown("authSignedInView", false);
    setShown("loginForm", true);
    setShown("loginErr", false);
  }
  openModal("authModal");
}

// ---------- folders ----------

async function pickInstallFolder(start) {
  const from = start ? String(start) : "";
  if (typeof window.dvPickFolder === "function") {
    const chosen = await window.dvPickFolder(from);
    return typeof chosen === "string" ? chosen : "";
  }
  const answer = window.prompt(T.folderPrompt, from);
  return answer ? answer.trim() : "";
}

function openInstallFolder() {
  const dir = (state && state.settings && state.settings.installDir) || "";
  if (dir && callBinding("dvOpenFolder", dir)) return;
  toast(T.folderToast + dir);
}

// ---------- actions ----------

async function triggerRepair() {
  const answer = await api("/api/repair", {});
  if (answer.ok) toast(T.repairStarted);
  else toast(errorText(answer.data, T.repairFailed), true);
  await pollState();
}

async function primaryAction() {
  if (!state) return;
  const row = ctaRow(state);
  if (row.action === "auth") {
    openAuthModal();
  } else if (row.action === "install") {
    const answer = await api("/api/install", {});
    if (!answer.ok) toast(errorText(answer.data, T.installFailed), true);
    await pollState();
  } else if (row.action === "play") {
    const answer = await api("/api/play", {});
    if (!answer.ok) toast(errorText(answer.data, T.playFailed), true);
    await pollState();
  } else if (row.action === "check") {
    await retryCheck();
  }
}

// ПОВТОРИТЬ: the main button reads as a check until the launcher has run it, and a check that
// fails again says so, rather than leave the page looking as if nothing happened.
async function retryCheck() {
  retrying = true;
  if (state) renderState(state);
  try {
    await api("/api/check", {});
    for (let polls = 0; polls < RETRY_POLLS_MAX; polls++) {
      await pollState();
      if (!state || !state.progress || state.progress.state !== "checking") break;
      await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
    }
  } finally {
    retrying = false;
    if (state) renderState(state);
  }
  const progress = (state && state.progress) || {};
  if (progress.state === "error") toast(progress.error || T.checkFailed, true);
}

function openSettings() {
  if (!state) return;
  const settings = (state.settings && typeof state.settings === "object" && state.settings) || {};
  $("setChannel").value = settings.channel || "release";
  $("setSpeed").value = settings.speedLimitKBps == null ? "0" : String(settings.speedLimitKBps);
  $("setInstallDir").value = settings.installDir || "";
  $("setDesktopSC").checked = settings.desktopShortcut === true;
  $("setStartSC").checked = settings.startShortcut === true;
  $("setAutoCheck").checked = settings.autoCheck === true;
  $("setAutoUpdateGame").checked = settings.autoUpdateGame !== false;
  showFolderError("");
  openModal("settingsModal");
}

async function saveSettings() {
  const speed = Number($("setSpeed").value);
  const body = {
    channel: $("setChannel").value,
    speedLimitKBps: $("setSpeed").value !== "" && Number.isFinite(speed) ? speed : 0,
    installDir: $("setInstallDir").value.trim(),
    desktopShortcut: $("setDesktopSC").checked,
    startShortcut: $("setStartSC").checked,
    autoCheck: $("setAutoCheck").checked,
    autoUpdateGame: $("setAutoUpdateGame").checked,
  };
  const answer = await api("/api/settings", body);
  if (answer.ok) {
    showFolderError("");
    closeModal("settingsModal");
    toast(T.settingsSaved);
    poll();
  } else {
    const message = errorText(answer.data, T.settingsFailed);
    // The page sends only well-formed settings, so a refusal is the folder's.
    showFolderError(message);
    toast(message, true);
  }
}

// The refusal of the install folder, under its field; empty hides it.
function showFolderError(message) {
  setText("setInstallDirErr", message);
  setShown("setInstallDirErr", message !== "");
  $("setInstallDir").classList.toggle("invalid", message !== "");
}

async function login() {
  setShown("loginErr", false);
  const answer = await api("/api/auth/login", {
    username: $("loginUser").value.trim(),
    password: $("loginPass").value,
  });
  if (answer.ok) {
    closeModal("authModal");
    const user = answer.data && answer.data.user;
    const name = user && typeof user === "object" && user.username ? user.username : T.welcomeDefault;
    toast(T.welcome + name + "!");
    poll();
  } else {
    setText("loginErr", errorText(answer.data, T.loginFailed));
    setShown("loginErr", true);
  }
}

// ---------- start-up ----------

function bind(id, fn) {
  $(id).addEventListener("click", handler(fn));
}

setUpDialogs();
setUpNews();

$("dragBar").addEventListener("mousedown", (event) => {
  if (event.button !== 0) return;
  if (event.target instanceof Element && event.target.closest(".no-drag")) return;
  callBinding("dvDragWindow");
});
$("btnMin").addEventListener("click", () => callBinding("dvMinimizeWindow"));
$("btnClose").addEventListener("click", () => callBinding("dvCloseWindow"));

bind("btnRefresh", () =>
  whileBusy($("btnRefresh"), async () => {
    await api("/api/check", {});
    toast(T.checkStarted);
    await pollState();
  }),
);
bind("accountBtn", openAuthModal);
bind("btnOpenAuthFromBanner", openAuthModal);
const repairButtons = [$("railRepair"), $("menuRepair")];
bind("railRepair", () => whileBusy(repairButtons, triggerRepair));
bind("menuRepair", () => whileBusy(repairButtons, triggerRepair));
bind("railFolder", openInstallFolder);
bind("menuOpenDir", openInstallFolder);
bind("railSettings", openSettings);
bind("primaryCta", () => whileBusy($("primaryCta"), primaryAction));
bind("btnPause", () =>
  whileBusy($("btnPause"), async () => {
    await api("/api/pause", {});
    await pollState();
  }),
);
bind("btnCancel", () =>
  whileBusy($("btnCancel"), async () => {
    await api("/api/cancel", {});
    toast(T.cancelled);
    await pollState();
  }),
);
bind("btnSelfUpdate", () =>
  whileBusy($("btnSelfUpdate"), async () => {
    const answer = await api("/api/self-update", {});
    if (!answer.ok) toast(errorText(answer.data, T.selfUpdateFailed), true);
    await pollState();
  }),
);
bind("btnChangeDir", () =>
  whileBusy($("btnChangeDir"), async () => {
    const current = (state && state.settings && state.settings.installDir) || "";
    const chosen = await pickInstallFolder(current);
    if (!chosen) return;
    const answer = await api("/api/settings", { installDir: chosen });
    if (answer.ok) {
      toast(T.folderChanged);
      await pollState();
    } else {
      // A refused folder is said, not dropped in silence.
      toast(errorText(answer.data, T.settingsFailed), true);
    }
  }),
);
$("setInstallDir").addEventListener("input", () => showFolderError(""));
bind("btnSetPickDir", async () => {
  const chosen = await pickInstallFolder($("setInstallDir").value);
  if (chosen) $("setInstallDir").value = chosen;
});
bind("btnSaveSettings", () => whileBusy($("btnSaveSettings"), saveSettings));
bind("menuShortcuts", () =>
  whileBusy($("menuShortcuts"), async () => {
    const answer = await api("/api/shortcuts", {});
    if (answer.ok) toast(T.shortcutsCreated);
    else toast(errorText(answer.data, T.shortcutsFailed), true);
  }),
);
bind("menuCleanCache", () =>
  whileBusy($("menuCleanCache"), async () => {
    const answer = await api("/api/clean-cache", {});
    if (answer.ok) toast(T.cacheCleaned);
  }),
);
bind("menuUninstall", () => openModal("uninstallModal"));
bind("btnConfirmUninstall", () =>
  whileBusy($("btnConfirmUninstall"), async () => {
    const answer = await api("/api/uninstall", { keepProfile: $("chkKeepProfile").checked });
    closeModal("uninstallModal");
    if (answer.ok) {
      toast(T.uninstalled);
      poll();
    } else {
      toast(errorText(answer.data, T.uninstallFailed), true);
    }
  }),
);
// The browser's own check of the required fields, in Russian.
for (const [id, text] of [["loginUser", T.loginUserMissing], ["loginPass", T.loginPassMissing]]) {
  const field = $(id);
  const check = () => field.setCustomValidity(field.validity.valueMissing ? text : "");
  field.addEventListener("input", check);
  check();
}
const submitLogin = handler(() => whileBusy($("btnLoginSubmit"), login));
$("loginForm").addEventListener("submit", (event) => {
  event.preventDefault(); // must happen during dispatch, before any await
  submitLogin(event);
});
bind("btnLogout", () =>
  whileBusy($("btnLogout"), async () => {
    await api("/api/auth/logout", {});
    closeModal("authModal");
    toast(T.loggedOut);
    await pollState();
  }),
);

// A hidden page (the window minimised, the game in front) does not poll: nobody sees the
// answers, and each poll wakes the launcher and the browser. Shown again, it polls at once.
let pollTimer = null;
function followVisibility() {
  if (document.hidden) {
    clearInterval(pollTimer);
    pollTimer = null;
  } else if (pollTimer === null) {
    poll();
    pollTimer = setInterval(poll, POLL_INTERVAL_MS);
  }
}
document.addEventListener("visibilitychange", followVisibility);
followVisibility();
