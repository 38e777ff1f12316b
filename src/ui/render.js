// Draws the page from one snapshot of the launcher's state.
import { $, setAttr, setMiddleCut, setShown, setText, setTitle } from "./dom.js";
import { barPercent, ctaRow, fmtBytes, launcherUpdateVersion, metricsText, signedInUser, firstChar } from "./format.js";
import { renderNews } from "./news.js";
import { CTA, T } from "./texts.js";

// `busy`: controls whose request is in flight; a redraw leaves them disabled. `retrying`: the
// player asked for a new check, and the main button says so until its result is in.
export function renderState(snapshot, busy, retrying = false) {
  const settings = (snapshot.settings && typeof snapshot.settings === "object" && snapshot.settings) || {};
  const progress = (snapshot.progress && typeof snapshot.progress === "object" && snapshot.progress) || {};
  const manifest = (snapshot.manifest && typeof snapshot.manifest === "object" && snapshot.manifest) || null;
  const progressState = progress.state || "";

  setText("launcherVerBadge", "v" + (snapshot.launcherVersion || T.defaultVersion));

  const online = snapshot.serverOnline === true;
  $("serverDot").classList.toggle("online", online);
  $("serverDot").classList.toggle("offline", !online);
  setText("serverStatusText", online ? T.serverOnline + (Number(snapshot.pingMs) || 0) + T.serverOnlineUnit : T.serverOffline);

  const user = signedInUser(snapshot);
  if (user) {
    setText("acctAva", firstChar(user.username, T.emptyNameAvatar));
    setText("acctName", user.username || "");
    setText("acctBadge", user.badge || T.defaultBadge);
  } else {
    setText("acctAva", T.guestAvatar);
    setText("acctName", T.guestName);
    setText("acctBadge", T.guestBadge);
  }

  setText("channelBadge", settings.channel === "beta" ? T.channelBeta : T.channelMain);

  setText("statInstalled", progress.installedVersion ? "v" + progress.installedVersion : T.notInstalled);
  if (manifest && manifest.version) setText("statAvailable", "v" + manifest.version);
  else if (progress.availableVersion) setText("statAvailable", "v" + progress.availableVersion);
  else setText("statAvailable", T.dash);
  setText("statSize", manifest ? fmtBytes(manifest.totalBytes) : T.dash);

  setShown("betaBanner", online && snapshot.serverRequireAuth === true && snapshot.loggedIn !== true);

  const newVersion = launcherUpdateVersion(snapshot);
  const bannerShown =
    (snapshot.hasLauncherUpdate === true || (manifest && manifest.hasLauncherUpdate === true)) &&
    progressState !== "self_updating" &&
    snapshot.selfUpdateAllowed !== false; // not while the game or a job runs
  setShown("selfUpdBanner", bannerShown);
  if (bannerShown && newVersion) setText("selfUpdText", T.selfUpdPrefix + newVersion);

  const installDir = settings.installDir || "";
  setMiddleCut("installPathLabel", installDir);
  setTitle("installPathLabel", installDir);
  const diskFree = Number(snapshot.diskFreeBytes);
  setText("diskFreeLabel", T.diskFree + (diskFree > 0 ? fmtBytes(diskFree) : T.dash));

  renderPhase(progress.phase || T.phaseDefault);

  const percent = barPercent(progress);
  const fill = $("progFill");
  // Compared with what was last written: the style reads back "0%" for "0.0%", and every
  // needless write repaints the page's blurred panels.
  const width = percent.toFixed(1) + "%";
  if (fill.dataset.width !== width) {
    fill.dataset.width = width;
    fill.style.width = width;
  }
  setAttr($("progTrack"), "aria-valuenow", String(Math.round(percent)));
  fill.classList.toggle("ready", progressState === "ready" || progressState === "running");
  fill.classList.toggle("paused", progressState === "paused");

  const metrics = metricsText(progressState, progress, manifest, percent);
  setText("progMetrics", metrics);
  setTitle("progMetrics", metrics);

  const errorMessage = progress.error ? String(progress.error) : "";
  setText("progErr", errorMessage);
  setTitle("progErr", errorMessage);
  setShown("progErr", errorMessage !== "");

  setShown("dlMiniBtns", progressState === "downloading" || progressState === "verifying" || progressState === "paused");
  setShown("btnPause", progressState === "downloading");

  const cta = $("primaryCta");
  const row = retrying ? CTA.checking : ctaRow(snapshot);
  setText("ctaLabel", progressState === "downloading" ? row.label + " " + Math.round(percent) + "%" : row.label);
  const ctaDisabled = !row.enabled || busy.has(cta);
  if (cta.disabled !== ctaDisabled) cta.disabled = ctaDisabled;
  cta.classList.toggle("playing", row.playing === true);

  renderNews(snapshot.news);
}

// A file counter ("Загрузка (12 / 340): ") is kept as long as there is room for it; what follows
// it gives way first. The figures beside the phase never give way: they are what a player reads
// while waiting.
function renderPhase(phase) {
  const element = $("progPhase");
  if (element.textContent === phase && element.title === phase) return;
  const counter = /^.*?\(\d+ \/ \d+\): /.exec(phase);
  const head = document.createElement("span");
  head.className = "phase-head";
  head.textContent = counter ? counter[0] : "";
  const rest = document.createElement("span");
  rest.className = "phase-rest";
  rest.textContent = counter ? phase.slice(counter[0].length) : phase;
  element.replaceChildren(head, rest);
  element.title = phase;
}
