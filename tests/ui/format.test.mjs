// The page's pure formatting, in Node without a browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { barPercent, ctaRow, fmtBytes, fmtETA, metricsText } from "../../src/ui/format.js";

const KB = 1024;
const MB = 1024 ** 2;
const GB = 1024 ** 3;

test("sizes: a size that is not empty never reads as nothing", () => {
  const cases = [
    [0, "0 МБ"],
    [-5, "0 МБ"],
    ["x", "0 МБ"],
    [1, "1 КБ"],
    [40 * KB, "40 КБ"],
    [MB - 1, "1024 КБ"],
    [MB, "1.0 МБ"],
    [270.2 * MB, "270.2 МБ"],
    [1.5 * GB, "1.50 ГБ"],
  ];
  for (const [bytes, want] of cases) assert.equal(fmtBytes(bytes), want, `fmtBytes(${bytes})`);
});

test("time left", () => {
  for (const [seconds, want] of [[0, ""], [0.9, ""], [59, "~59 с"], [60, "~1 мин 0 с"], [3725, "~62 мин 5 с"]]) {
    assert.equal(fmtETA(seconds), want, `fmtETA(${seconds})`);
  }
});

test("bar: full only when the job is, not when a check before a download is over", () => {
  const cases = [
    [{ state: "ready", percent: 0 }, 100],
    [{ state: "downloading", percent: 37.5 }, 37.5],
    [{ state: "downloading", percent: 140 }, 100],
    [{ state: "downloading", percent: -3 }, 0],
    [{ state: "verifying", percent: 66.7, filesDone: 2, filesTotal: 3 }, 66.7],
    // the check's last report: every file seen, and a download or nothing to follow
    [{ state: "verifying", percent: 100, filesDone: 3, filesTotal: 3 }, 0],
    [{ state: "verifying", percent: 0, filesDone: 0, filesTotal: 0 }, 0],
    [{ state: "paused", percent: 34.4 }, 34.4],
  ];
  for (const [progress, want] of cases) assert.equal(barPercent(progress), want, JSON.stringify(progress));
});

test("metrics by state", () => {
  const cases = [
    ["downloading", { bytesDone: 81.3 * MB, bytesTotal: 270.2 * MB, speedBps: 25 * MB, etaSec: 7 }, null, 30, "81.3 МБ / 270.2 МБ · 25.0 МБ/с · ~7 с"],
    // a self-update that has not counted a byte yet shows no sizes at all
    ["self_updating", { bytesDone: 0, bytesTotal: 0 }, null, 0, ""],
    ["self_updating", { bytesDone: 512, bytesTotal: 4096 }, null, 12.5, "1 КБ / 4 КБ"],
    ["paused", { bytesDone: 4 * MB, bytesTotal: 12 * MB }, null, 34.4, "4.0 МБ / 12.0 МБ · 34%"],
    ["verifying", { filesTotal: 3, filesDone: 1 }, null, 33.3, "33%"],
    ["verifying", { filesTotal: 3, filesDone: 3 }, null, 0, ""],
    ["update_available", {}, { downloadBytes: 900 }, 0, "Дельта: 1 КБ"],
    ["update_available", {}, { downloadBytes: 0 }, 0, ""],
    ["ready", { bytesDone: MB, bytesTotal: MB }, null, 100, ""],
  ];
  for (const [state, progress, manifest, percent, want] of cases) {
    assert.equal(metricsText(state, progress, manifest, percent), want, state + " " + JSON.stringify(progress));
  }
});

test("main button: an unknown state is a check, not an action", () => {
  assert.equal(ctaRow({ progress: { state: "error" } }).action, "check");
  assert.equal(ctaRow({ progress: { state: "toString" } }).enabled, false);
  assert.equal(ctaRow(null).label, "ПРОВЕРКА...");
});
