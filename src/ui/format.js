// Pure functions from the launcher's snapshot to what the page shows: no page, no requests, so
// they are tested in Node on their own.
import { CTA, CTA_OTHER, T } from "./texts.js";

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

// Below a megabyte the size is in kilobytes, and never less than one: a download that is not
// empty must not read as nothing.
export function fmtBytes(bytes) {
  const value = Number(bytes);
  if (!(value > 0)) return "0 МБ";
  if (value >= GB) return (value / GB).toFixed(2) + " ГБ";
  if (value >= MB) return (value / MB).toFixed(1) + " МБ";
  return Math.max(1, Math.round(value / KB)) + " КБ";
}

export function fmtSpeed(bytesPerSecond) {
  const value = Number(bytesPerSecond);
  if (!(value > 0)) return "";
  if (value >= MB) return (value / MB).toFixed(1) + " МБ/с";
  return Math.round(value / KB) + " КБ/с";
}

export function fmtETA(seconds) {
  const value = Math.floor(Number(seconds));
  if (!(value > 0)) return "";
  if (value < 60) return "~" + value + " с";
  return "~" + Math.floor(value / 60) + " мин " + (value % 60) + " с";
}

export function errorText(data, fallback) {
  return data && typeof data.error === "string" && data.error ? data.error : fallback;
}

export function firstChar(name, fallback) {
  const first = Array.from(String(name || ""))[0];
  return first ? first.toUpperCase() : fallback;
}

export function signedInUser(snapshot) {
  if (!snapshot || snapshot.loggedIn !== true) return null;
  const user = snapshot.settings && snapshot.settings.authUser;
  return user && typeof user === "object" ? user : null;
}

// Caption, enabled state and action of the main button for a snapshot.
export function ctaRow(snapshot) {
  const progressState = (snapshot && snapshot.progress && snapshot.progress.state) || "";
  return Object.prototype.hasOwnProperty.call(CTA, progressState) ? CTA[progressState] : CTA_OTHER;
}

// The version a self-update installs, as the banner names it.
export function launcherUpdateVersion(snapshot) {
  const manifest = snapshot.manifest && typeof snapshot.manifest === "object" ? snapshot.manifest : null;
  const own = snapshot.launcherUpdate && typeof snapshot.launcherUpdate === "object" ? snapshot.launcherUpdate : null;
  const fromManifest = manifest && manifest.launcherUpdate && typeof manifest.launcherUpdate === "object" ? manifest.launcherUpdate : null;
  return (own && own.version) || (fromManifest && fromManifest.version) || "";
}

// The share the bar shows, 0..100. A check of the files whose last report is all of them
// checked is over, but what follows it (a download, or nothing) has not reported yet: a full
// bar there would claim the whole job done before a download starts.
export function barPercent(progress) {
  const progressState = progress.state || "";
  if (progressState === "ready") return 100;
  let percent = Number(progress.percent);
  if (!(percent > 0)) percent = 0;
  if (percent > 100) percent = 100;
  const total = Number(progress.filesTotal);
  if (progressState === "verifying" && total > 0 && Number(progress.filesDone) >= total) return 0;
  return percent;
}

// The figures beside the phase: bytes, speed and time left while downloading, where a paused
// download stopped, the share of a check, the size of an update.
export function metricsText(progressState, progress, manifest, percent) {
  if (progressState === "downloading" || progressState === "self_updating") {
    const parts = [];
    if (Number(progress.bytesTotal) > 0) parts.push(fmtBytes(progress.bytesDone) + " / " + fmtBytes(progress.bytesTotal));
    if (Number(progress.speedBps) > 0) parts.push(fmtSpeed(progress.speedBps));
    if (Number(progress.etaSec) > 0) parts.push(fmtETA(progress.etaSec));
    return parts.join(" · ");
  }
  if (progressState === "paused") {
    const parts = [];
    if (Number(progress.bytesTotal) > 0) parts.push(fmtBytes(progress.bytesDone) + " / " + fmtBytes(progress.bytesTotal));
    parts.push(Math.round(percent) + "%");
    return parts.join(" · ");
  }
  // A check shows its share while it has files to go; over, it has no figure of its own.
  if (progressState === "verifying" && Number(progress.filesTotal) > 0 && !(Number(progress.filesDone) >= Number(progress.filesTotal))) {
    return Math.round(percent) + "%";
  }
  if (progressState === "update_available" && manifest && Number(manifest.downloadBytes) > 0) {
    return T.delta + fmtBytes(manifest.downloadBytes);
  }
  return "";
}

export function newsImageAddress(image) {
  if (!image) return "hero.jpg";
  const segments = String(image).split("/");
  return "/api/news-img/" + encodeURIComponent(segments[segments.length - 1]);
}
