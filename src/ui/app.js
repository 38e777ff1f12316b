"use strict";
// Minimal status view: polls the launcher's state and shows its phase as text.
(function () {
  const phase = document.getElementById("phase");
  async function poll() {
    try {
      const response = await fetch("/api/state", { cache: "no-store" });
      const state = await response.json();
      phase.textContent = state.progress.phase;
    } catch (e) {
      /* the launcher may be restarting; try again at the next tick */
    }
  }
  poll();
  setInterval(poll, 350);
})();
