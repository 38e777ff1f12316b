// Small helpers over the page's elements, shared by the parts that draw.
import { T } from "./texts.js";

const TOAST_MS = 3800;
// More would run down over the main button; the oldest goes first.
const TOAST_MAX = 3;

export const $ = (id) => document.getElementById(id);

export function setText(id, text) {
  const element = $(id);
  const value = text == null ? "" : String(text);
  if (element.textContent !== value) element.textContent = value;
}

export function setTitle(id, text) {
  const element = $(id);
  if (element.title !== text) element.title = text;
}

export function setShown(id, shown) {
  $(id).classList.toggle("hidden", !shown);
}

export function setAttr(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

let measureContext = null;
// The width of `text` in the font of an element's computed style.
export function textWidth(style, text) {
  measureContext = measureContext || document.createElement("canvas").getContext("2d");
  measureContext.font = style.font;
  return measureContext.measureText(text).width;
}

// A path too long for its box loses its middle, not its end: the last folders are what tell two
// folders apart. The box's width is its maximum; the text is measured in its own font.
export function setMiddleCut(id, text) {
  const element = $(id);
  if (element.dataset.full === text) return;
  element.dataset.full = text;
  const style = getComputedStyle(element);
  const room = parseFloat(style.maxWidth);
  const fits = (candidate) => textWidth(style, candidate) <= room;
  const chars = Array.from(text);
  let shown = text;
  if (room > 0 && !fits(text)) {
    // The most characters that fit, a third of them from the start and the rest from the end.
    const cut = (kept) => {
      const head = Math.ceil(kept / 3);
      return chars.slice(0, head).join("") + T.ellipsis + chars.slice(chars.length - (kept - head)).join("");
    };
    let low = 0;
    let high = chars.length - 1;
    while (low < high) {
      const middle = Math.ceil((low + high) / 2);
      if (fits(cut(middle))) low = middle;
      else high = middle - 1;
    }
    shown = cut(low);
  }
  setText(id, shown);
}

// The toast area is a polite live region; an error toast is an alert of its own, so a screen
// reader says it at once.
export function toast(text, isError) {
  const element = document.createElement("div");
  element.className = isError ? "toast err" : "toast";
  if (isError) element.setAttribute("role", "alert");
  element.textContent = text == null ? "" : String(text);
  const wrap = $("toastWrap");
  while (wrap.children.length >= TOAST_MAX) wrap.firstElementChild.remove();
  wrap.append(element);
  setTimeout(() => element.remove(), TOAST_MS);
}

export function focusableIn(root) {
  const selector = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";
  return [...root.querySelectorAll(selector)].filter((e) => !e.disabled && e.getClientRects().length > 0);
}
