// The launcher's local API and the window's bindings, as the page calls them.

// A JSON request to the launcher: GET without a body, POST with one. A transport failure
// throws; any answer resolves with its status and its parsed body ({} when it is not JSON).
export async function api(path, body, options) {
  const init = { method: "GET" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  if (options && options.signal) init.signal = options.signal;
  const response = await fetch(path, init);
  let data = {};
  try {
    const text = await response.text();
    const parsed = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === "object") data = parsed;
  } catch (e) {
    data = {};
  }
  return { ok: response.ok, status: response.status, data };
}

// Calls a window binding when the window offers it; never waits for it.
export function callBinding(name, ...args) {
  const binding = window[name];
  if (typeof binding !== "function") return false;
  try {
    const result = binding(...args);
    if (result && typeof result.catch === "function") result.catch(() => {});
  } catch (e) {
    /* the window may be closing */
  }
  return true;
}
