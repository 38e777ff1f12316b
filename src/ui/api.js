// The launcher's local API and the window's bindings, as the page calls them.

// A request to the launcher: GET without a body, POST with a JSON one. A transport failure
// throws; any answer resolves with its status and its body's text.
export async function request(path, body, options) {
  // The launcher's answers are of the moment, and some name the player: none is kept in the
  // browser's cache (keeping each poll's answer there also cost the engine most of its idle time).
  const init = { method: "GET", cache: "no-store" };
  if (body !== undefined) {
    init.method = "POST";
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  if (options && options.signal) init.signal = options.signal;
  const response = await fetch(path, init);
  return { ok: response.ok, status: response.status, text: await response.text() };
}

// A body's JSON object, or {} when it is not one.
export function jsonObject(text) {
  try {
    const parsed = text ? JSON.parse(text) : {};
    return parsed && typeof parsed === "object" ? parsed : {};
  } catch (e) {
    return {};
  }
}

// A JSON request: as `request`, with the body parsed ({} when it is not JSON).
export async function api(path, body, options) {
  const answer = await request(path, body, options);
  return { ok: answer.ok, status: answer.status, data: jsonObject(answer.text) };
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
