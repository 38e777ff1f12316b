// The dialogs and the game menu. While a dialog is open the rest of the page is inert, so
// neither Tab nor Enter reaches what lies behind the backdrop. No key closes a dialog: only its
// own buttons and a click beside it do.
import { $, focusableIn } from "./dom.js";

// What had the focus before the first dialog opened; it gets it back when the last one closes.
let focusBeforeDialog = null;

export function openDialog() {
  return document.querySelector(".modal-backdrop:not(.hidden)");
}

// Focus starts on the dialog's first field or button.
export function openModal(id) {
  const dialog = $(id);
  if (!openDialog()) {
    const active = document.activeElement;
    // An entry of the game menu is gone once the menu closes: its button takes the focus back.
    if (active && $("gameMenuPopover").contains(active)) focusBeforeDialog = $("btnGameMenu");
    else focusBeforeDialog = active && active !== document.body ? active : null;
  }
  dialog.classList.remove("hidden");
  closeGameMenu();
  $("appFrame").inert = true;
  const targets = focusableIn(dialog.querySelector(".modal-card"));
  const first = targets.find((e) => !e.classList.contains("modal-x")) || targets[0];
  if (first) first.focus();
}

export function closeModal(id) {
  const dialog = $(id);
  if (dialog.classList.contains("hidden")) return;
  dialog.classList.add("hidden");
  if (openDialog()) return;
  $("appFrame").inert = false;
  const back = focusBeforeDialog;
  focusBeforeDialog = null;
  if (back && back.isConnected && back.getClientRects().length > 0) back.focus();
}

// Tab and Shift+Tab go round the open dialog's own fields and buttons.
function keepFocusInDialog(event) {
  if (event.key !== "Tab") return;
  const dialog = openDialog();
  if (!dialog) return;
  const targets = focusableIn(dialog.querySelector(".modal-card"));
  if (targets.length === 0) return;
  const first = targets[0];
  const last = targets[targets.length - 1];
  const inside = dialog.contains(document.activeElement);
  if (!inside || (event.shiftKey && document.activeElement === first)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

export function gameMenuOpen() {
  return !$("gameMenuPopover").classList.contains("hidden");
}

export function closeGameMenu() {
  $("gameMenuPopover").classList.add("hidden");
  $("btnGameMenu").setAttribute("aria-expanded", "false");
}

// The menu opens above its button, and the focus moves to its first entry.
function toggleGameMenu(event) {
  event.stopPropagation();
  if (gameMenuOpen()) {
    closeGameMenu();
    return;
  }
  const menu = $("gameMenuPopover");
  const button = $("btnGameMenu").getBoundingClientRect();
  menu.style.left = button.left - 8 + "px";
  menu.style.bottom = window.innerHeight - button.top + 10 + "px";
  menu.classList.remove("hidden");
  $("btnGameMenu").setAttribute("aria-expanded", "true");
  const first = focusableIn(menu)[0];
  if (first) first.focus();
}

// The menu lies outside the frame in the page's order: Tab from its ends goes back beside its
// button, and Escape closes it there, as a menu does.
function menuKeys(event) {
  const menu = $("gameMenuPopover");
  if (!gameMenuOpen() || !menu.contains(document.activeElement)) return;
  const entries = focusableIn(menu);
  const button = $("btnGameMenu");
  if (event.key === "Escape") {
    event.preventDefault();
    closeGameMenu();
    button.focus();
  } else if (event.key === "Tab" && event.shiftKey && document.activeElement === entries[0]) {
    event.preventDefault();
    closeGameMenu();
    button.focus();
  } else if (event.key === "Tab" && !event.shiftKey && document.activeElement === entries[entries.length - 1]) {
    event.preventDefault();
    closeGameMenu();
    const order = focusableIn($("appFrame"));
    (order[order.indexOf(button) + 1] || button).focus();
  }
}

export function setUpDialogs() {
  document.querySelectorAll("[data-close]").forEach((element) => {
    element.addEventListener("click", () => closeModal(element.getAttribute("data-close")));
  });
  document.querySelectorAll(".modal-backdrop").forEach((backdrop) => {
    backdrop.addEventListener("click", (event) => {
      if (event.target === backdrop) closeModal(backdrop.id);
    });
  });
  document.addEventListener("keydown", keepFocusInDialog);
  document.addEventListener("keydown", menuKeys);
  $("btnGameMenu").addEventListener("click", toggleGameMenu);
  document.addEventListener("click", closeGameMenu);
  // Focus that leaves the menu for anything but its button closes it.
  $("gameMenuPopover").addEventListener("focusout", (event) => {
    const next = event.relatedTarget;
    if (next && ($("gameMenuPopover").contains(next) || next === $("btnGameMenu"))) return;
    if (next) closeGameMenu();
  });
}
