"use strict";
// The launcher page's controller: polls the launcher's state snapshot, redraws the page
// from it and turns clicks into requests to the local API and calls of the window's
// bindings. It keeps nothing of its own beyond the last snapshot, and declares nothing
// globally.
(function () {
  const POLL_INTERVAL_MS = 350;
  // A poll that hangs is given up after this long, so a stalled launcher cannot pile up
  // pending requests and starve the page's action requests of connections.
  const POLL_TIMEOUT_MS = 5000;
  const TOAST_MS = 3800;
  // More would run down over the main button; the oldest goes first.
  const TOAST_MAX = 3;
  // Polls that got no answer in a row before the page says the launcher is gone (about a second
  // when its port refuses, a few seconds more when it hangs).
  const LOST_AFTER_FAILED_POLLS = 3;

  const FALLBACK_NEWS = [
    {
      id: "local-1",
      title: "DV Rodu Vudivi: новый лаунчер",
      subtitle: "Подписанные манифесты и инкрементальные обновления: скачиваются только изменённые файлы.",
      category: "ЛАУНЧЕР",
      badge: "НОВОЕ",
      date: "2027",
      image: "",
      body:
        "DV Rodu Vudivi устанавливает и обновляет DV Varer.\n\n" +
        "Каждый выпуск подписан ключом Ed25519, и лаунчер принимает только манифесты с верной подписью. " +
        "Обновления инкрементальные: загружаются лишь недостающие и повреждённые файлы, а прерванная загрузка продолжается с того же места.\n\n" +
        "Проверка целостности сверяет каждый файл по SHA-256 и восстанавливает повреждённые.",
    },
    {
      id: "local-2",
      title: "Боевые облики",
      subtitle: "Собирайте облики бойцов: броня, знамёна и эффекты, которые не влияют на баланс.",
      category: "КОСМЕТИКА",
      badge: "ОБЛИКИ",
      date: "2027",
      image: "",
      body:
        "Облики меняют вид бойца, его брони и знамени отряда.\n\n" +
        "Все облики чисто косметические: они не дают преимуществ в бою. Открывайте их за задания сезона и делитесь сборками с отрядом.",
    },
    {
      id: "local-3",
      title: "Сезонное событие «Пепельная луна»",
      subtitle: "Ночные сражения под пепельной луной, особые задания и награды сезона.",
      category: "СОБЫТИЕ",
      badge: "СЕЗОН",
      date: "2027",
      image: "",
      body:
        "Когда над долиной восходит пепельная луна, карты погружаются в ночь.\n\n" +
        "На время события доступны особые задания, а за их выполнение — награды сезона и памятный облик.",
    },
  ];

  // The Russian texts the controller writes, together for review.
  const T = {
    defaultVersion: "1.0.0",
    serverOnline: "Сервер онлайн · ",
    serverOnlineUnit: " мс",
    serverOffline: "Сервер оффлайн",
    guestAvatar: "?",
    guestName: "Войти в аккаунт",
    guestBadge: "Drevanta ID",
    emptyNameAvatar: "K",
    defaultBadge: "ЗБТ 2027",
    channelBeta: "БЕТА-КАНАЛ",
    channelMain: "ОСНОВНОЙ КЛИЕНТ",
    notInstalled: "Не установлена",
    dash: "—",
    selfUpdPrefix: "Доступна новая версия DV Rodu Vudivi v",
    diskFree: "Свободно: ",
    phaseDefault: "Готово",
    delta: "Дельта: ",
    newsBadge: "НОВОСТЬ",
    newsKicker: "НОВОСТИ DV VARER",
    checkStarted: "Проверка обновлений запущена...",
    installFailed: "Ошибка запуска установки",
    playFailed: "Не удалось запустить игру",
    repairStarted: "Запущена проверка целостности (SHA-256)",
    repairFailed: "Не удалось запустить проверку",
    cancelled: "Загрузка отменена",
    selfUpdateFailed: "Ошибка самообновления",
    folderChanged: "Папка установки обновлена",
    settingsSaved: "Настройки сохранены",
    settingsFailed: "Ошибка сохранения",
    shortcutsCreated: "Ярлыки созданы на Рабочем столе и в меню «Пуск»",
    shortcutsFailed: "Ошибка создания ярлыков",
    cacheCleaned: "Кэш клиента очищен",
    uninstalled: "DV Varer удалена с компьютера",
    uninstallFailed: "Ошибка удаления",
    welcome: "Добро пожаловать, ",
    welcomeDefault: "Командир",
    loginFailed: "Ошибка входа",
    loggedOut: "Вы вышли из аккаунта",
    folderPrompt: "Укажите папку установки DV Varer:",
    folderToast: "Папка: ",
    loginUserMissing: "Введите позывной (логин)",
    loginPassMissing: "Введите пароль",
    launcherLost: "Нет связи с лаунчером",
    launcherUpdated: "DV Rodu Vudivi обновлён",
    launcherUpdatedTo: "DV Rodu Vudivi обновлён до v",
    ellipsis: "…",
  };

  // Caption, enabled state and click of the main action button, by progress state.
  const CTA = {
    checking: { label: "ПРОВЕРКА...", enabled: false },
    auth_required: { label: "ВОЙТИ (ЗБТ)", enabled: true, action: "auth" },
    not_installed: { label: "УСТАНОВИТЬ", enabled: true, action: "install" },
    update_available: { label: "ОБНОВИТЬ", enabled: true, action: "install" },
    downloading: { label: "ЗАГРУЗКА", enabled: false }, // the percentage is added
    verifying: { label: "ПРОВЕРКА SHA-256", enabled: false },
    applying: { label: "УСТАНОВКА...", enabled: false },
    self_updating: { label: "ОБНОВЛЕНИЕ...", enabled: false },
    paused: { label: "ПРОДОЛЖИТЬ", enabled: true, action: "install" },
    running: { label: "В ИГРЕ", enabled: false, playing: true },
    ready: { label: "ИГРАТЬ", enabled: true, action: "play" },
    error: { label: "ПОВТОРИТЬ", enabled: true, action: "check" },
  };
  const CTA_OTHER = { label: "ПРОВЕРКА...", enabled: false };

  const $ = (id) => document.getElementById(id);

  let state = null;
  let newsCache = { items: [], signature: null };
  let uninstallPromptShown = false;
  let failedPolls = 0;
  let launcherGone = false;
  // Controls whose request is in flight; a redraw leaves them disabled.
  const busy = new Set();
  // What had the focus before the first dialog opened; it gets it back when the last one closes.
  let focusBeforeDialog = null;
  const failedPictures = new Set();

  // ---------- formatters ----------

  const KB = 1024;
  const MB = 1024 * 1024;
  const GB = 1024 * 1024 * 1024;

  function fmtBytes(bytes) {
    const value = Number(bytes);
    if (!(value > 0)) return "0 МБ";
    if (value >= GB) return (value / GB).toFixed(2) + " ГБ";
    if (value >= MB) return (value / MB).toFixed(1) + " МБ";
    return Math.max(1, Math.round(value / KB)) + " КБ";
  }

  function fmtSpeed(bytesPerSecond) {
    const value = Number(bytesPerSecond);
    if (!(value > 0)) return "";
    if (value >= MB) return (value / MB).toFixed(1) + " МБ/с";
    return Math.round(value / KB) + " КБ/с";
  }

  function fmtETA(seconds) {
    const value = Math.floor(Number(seconds));
    if (!(value > 0)) return "";
    if (value < 60) return "~" + value + " с";
    return "~" + Math.floor(value / 60) + " мин " + (value % 60) + " с";
  }

  // ---------- small helpers ----------

  function setText(id, text) {
    const element = $(id);
    const value = text == null ? "" : String(text);
    if (element.textContent !== value) element.textContent = value;
  }

  function setTitle(id, text) {
    const element = $(id);
    if (element.title !== text) element.title = text;
  }

  function setShown(id, shown) {
    $(id).classList.toggle("hidden", !shown);
  }

  function errorText(data, fallback) {
    return data && typeof data.error === "string" && data.error ? data.error : fallback;
  }

  function firstChar(name, fallback) {
    const first = Array.from(String(name || ""))[0];
    return first ? first.toUpperCase() : fallback;
  }

  function signedInUser(snapshot) {
    if (!snapshot || snapshot.loggedIn !== true) return null;
    const user = snapshot.settings && snapshot.settings.authUser;
    return user && typeof user === "object" ? user : null;
  }

  // Calls a window binding when the window offers it; never waits for it.
  function callBinding(name, ...args) {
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

  // Wraps an async click handler: a transport failure ends it silently.
  function handler(fn) {
    return (event) => {
      Promise.resolve()
        .then(() => fn(event))
        .catch(() => {});
    };
  }

  // ---------- requests ----------

  async function api(path, body, options) {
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

  async function pollState() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), POLL_TIMEOUT_MS);
    try {
      const answer = await api("/api/state", undefined, { signal: abort.signal });
      failedPolls = 0;
      setLauncherLost(false);
      if (answer.ok && answer.data && Object.keys(answer.data).length > 0) renderState(answer.data);
    } catch (e) {
      // keep the last snapshot; the next tick tries again
      failedPolls++;
      if (failedPolls >= LOST_AFTER_FAILED_POLLS) setLauncherLost(true);
    } finally {
      clearTimeout(timer);
    }
  }

  function poll() {
    pollState();
  }

  // ---------- redraw ----------

  function renderState(snapshot) {
    state = snapshot;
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

    let percent = Number(progress.percent);
    if (!(percent > 0)) percent = 0;
    if (percent > 100) percent = 100;
    const fill = $("progFill");
    // Compared with what was last written: the style reads back "0%" for "0.0%", and every
    // needless write repaints the page's blurred panels.
    const width = (progressState === "ready" ? 100 : percent).toFixed(1) + "%";
    if (fill.dataset.width !== width) {
      fill.dataset.width = width;
      fill.style.width = width;
    }
    fill.classList.toggle("ready", progressState === "ready" || progressState === "running");
    fill.classList.toggle("paused", progressState === "paused");

    const metrics = metricsText(progressState, progress, manifest, percent);
    setText("progMetrics", metrics);
    if ($("progMetrics").title !== metrics) $("progMetrics").title = metrics; // whole, should the line be cut

    const errorMessage = progress.error ? String(progress.error) : "";
    setText("progErr", errorMessage);
    setTitle("progErr", errorMessage);
    setShown("progErr", errorMessage !== "");

    setShown("dlMiniBtns", progressState === "downloading" || progressState === "verifying" || progressState === "paused");
    setShown("btnPause", progressState === "downloading");

    const cta = $("primaryCta");
    const row = ctaRow(snapshot);
    setText("ctaLabel", progressState === "downloading" ? row.label + " " + Math.round(percent) + "%" : row.label);
    const ctaDisabled = !row.enabled || busy.has(cta);
    if (cta.disabled !== ctaDisabled) cta.disabled = ctaDisabled;
    cta.classList.toggle("playing", row.playing === true);

    renderNews(snapshot.news);

    if (snapshot.uninstallMode === true && !uninstallPromptShown) {
      uninstallPromptShown = true;
      openModal("uninstallModal");
    }
  }

  function ctaRow(snapshot) {
    const progressState = (snapshot && snapshot.progress && snapshot.progress.state) || "";
    return Object.prototype.hasOwnProperty.call(CTA, progressState) ? CTA[progressState] : CTA_OTHER;
  }

  // A file counter ("Загрузка (12 / 340): ") stays whole; only what follows it is cut, and not
  // below its first dozen characters or so (a file name must stay readable): beyond that the
  // metrics give up their end.
  const PHASE_REST_MIN_EM = 7.5;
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
    const style = getComputedStyle(rest);
    const least = Math.min(textWidth(style, rest.textContent), PHASE_REST_MIN_EM * parseFloat(style.fontSize));
    rest.style.minWidth = Math.ceil(least) + "px";
  }

  let measureContext = null;
  // The width of `text` in the font of an element's computed style.
  function textWidth(style, text) {
    measureContext = measureContext || document.createElement("canvas").getContext("2d");
    measureContext.font = style.font;
    return measureContext.measureText(text).width;
  }

  // A path too long for its box loses its middle, not its end: the last folders are what tell two
  // folders apart. The box's width is its maximum; the text is measured in its own font.
  function setMiddleCut(id, text) {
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

  function metricsText(progressState, progress, manifest, percent) {
    if (progressState === "downloading" || progressState === "self_updating") {
      const parts = [];
      if (Number(progress.bytesTotal) > 0) parts.push(fmtBytes(progress.bytesDone) + " / " + fmtBytes(progress.bytesTotal));
      if (Number(progress.speedBps) > 0) parts.push(fmtSpeed(progress.speedBps));
      if (Number(progress.etaSec) > 0) parts.push(fmtETA(progress.etaSec));
      return parts.join(" · ");
    }
    // Where the download stopped: its bytes and its share.
    if (progressState === "paused") {
      const parts = [];
      if (Number(progress.bytesTotal) > 0) parts.push(fmtBytes(progress.bytesDone) + " / " + fmtBytes(progress.bytesTotal));
      parts.push(Math.round(percent) + "%");
      return parts.join(" · ");
    }
    if (progressState === "verifying" && Number(progress.filesTotal) > 0) return Math.round(percent) + "%";
    if (progressState === "update_available" && manifest && Number(manifest.downloadBytes) > 0) {
      return T.delta + fmtBytes(manifest.downloadBytes);
    }
    return "";
  }

  // ---------- news ----------

  function newsImageAddress(image) {
    if (!image) return "hero.jpg";
    const segments = String(image).split("/");
    return "/api/news-img/" + encodeURIComponent(segments[segments.length - 1]);
  }

  function renderNews(news) {
    const items = Array.isArray(news) && news.length > 0 ? news.slice(0, 3) : FALLBACK_NEWS;
    const signature = items.map((item) => String((item && item.id) || "") + String((item && item.image) || "")).join("|");
    if (signature === newsCache.signature) return;
    newsCache = { items, signature };

    const grid = $("newsGrid");
    grid.replaceChildren();
    for (const raw of items) {
      const item = raw && typeof raw === "object" ? raw : {};
      const card = document.createElement("article");
      card.className = "news-card";

      const background = document.createElement("div");
      background.className = "news-card-bg";
      const address = newsImageAddress(item.image);
      background.style.backgroundImage = 'url("' + address + '")';
      if (item.image) {
        // A picture that cannot be had shows the hero picture rather than an empty box.
        const probe = new Image();
        probe.addEventListener("load", () => failedPictures.delete(address));
        probe.addEventListener("error", () => {
          failedPictures.add(address);
          background.style.backgroundImage = 'url("hero.jpg")';
        });
        probe.src = address;
      }

      const top = document.createElement("div");
      top.className = "nc-top";
      const badge = document.createElement("span");
      badge.className = "nc-badge";
      badge.textContent = item.badge || item.category || T.newsBadge;
      const date = document.createElement("span");
      date.className = "nc-date";
      date.textContent = item.date || "";
      top.append(badge, date);

      const title = document.createElement("div");
      title.className = "nc-title";
      title.textContent = item.title || "";
      const subtitle = document.createElement("div");
      subtitle.className = "nc-sub";
      subtitle.textContent = item.subtitle || "";

      card.append(background, top, title, subtitle);
      card.addEventListener("click", () => openNews(item));
      grid.append(card);
    }
  }

  function openNews(item) {
    setText("nmCategory", item.category || T.newsKicker);
    setText("nmTitle", item.title || "");
    setText("nmDate", item.date || "");
    setText("nmBody", item.body || item.subtitle || "");
    const address = item.image ? newsImageAddress(item.image) : "";
    if (address && !failedPictures.has(address)) {
      $("nmImg").src = address;
      setShown("nmHeroWrap", true);
    } else {
      $("nmImg").removeAttribute("src");
      setShown("nmHeroWrap", false);
    }
    openModal("newsModal");
  }

  // ---------- toasts and dialogs ----------

  function toast(text, isError) {
    const element = document.createElement("div");
    element.className = isError ? "toast err" : "toast";
    element.textContent = text == null ? "" : String(text);
    const wrap = $("toastWrap");
    while (wrap.children.length >= TOAST_MAX) wrap.firstElementChild.remove();
    wrap.append(element);
    setTimeout(() => element.remove(), TOAST_MS);
  }

  function openDialog() {
    return document.querySelector(".modal-backdrop:not(.hidden)");
  }

  function focusableIn(root) {
    const selector = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";
    return [...root.querySelectorAll(selector)].filter((e) => !e.disabled && e.getClientRects().length > 0);
  }

  // While a dialog is open the rest of the page is inert, so neither Tab nor Enter reaches what
  // lies behind the backdrop; focus starts on the dialog's first field or button.
  function openModal(id) {
    const dialog = $(id);
    if (!openDialog()) {
      const active = document.activeElement;
      focusBeforeDialog = active && active !== document.body ? active : null;
    }
    dialog.classList.remove("hidden");
    $("gameMenuPopover").classList.add("hidden");
    $("appFrame").inert = true;
    const targets = focusableIn(dialog.querySelector(".modal-card"));
    const first = targets.find((e) => !e.classList.contains("modal-x")) || targets[0];
    if (first) first.focus();
  }

  function closeModal(id) {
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

  // The version a self-update installs, as the banner names it.
  function launcherUpdateVersion(snapshot) {
    const manifest = snapshot.manifest && typeof snapshot.manifest === "object" ? snapshot.manifest : null;
    const own = snapshot.launcherUpdate && typeof snapshot.launcherUpdate === "object" ? snapshot.launcherUpdate : null;
    const fromManifest = manifest && manifest.launcherUpdate && typeof manifest.launcherUpdate === "object" ? manifest.launcherUpdate : null;
    return (own && own.version) || (fromManifest && fromManifest.version) || "";
  }

  // The launcher's process is gone or hangs: say so, and make the page's actions inert (the
  // window can still be moved, minimised and closed) until a poll is answered again. Gone while
  // it was updating itself, it has started its new version, which serves its page at an address
  // of its own: that is what the player is told.
  function setLauncherLost(lost) {
    if (lost === launcherGone) return;
    launcherGone = lost;
    const updated = lost && state && state.progress && state.progress.state === "self_updating";
    if (updated) {
      const version = launcherUpdateVersion(state);
      setText("launcherUpdatedHead", version ? T.launcherUpdatedTo + version : T.launcherUpdated);
    }
    $("launcherUpdated").classList.toggle("hidden", !updated);
    $("launcherLost").classList.toggle("hidden", !lost || updated);
    if (lost) {
      document.querySelectorAll(".modal-backdrop:not(.hidden)").forEach((dialog) => closeModal(dialog.id));
      $("gameMenuPopover").classList.add("hidden");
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
      await api("/api/check", {});
      await pollState();
    }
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

  document.querySelectorAll("[data-close]").forEach((element) => {
    element.addEventListener("click", () => closeModal(element.getAttribute("data-close")));
  });
  document.querySelectorAll(".modal-backdrop").forEach((backdrop) => {
    backdrop.addEventListener("click", (event) => {
      if (event.target === backdrop) closeModal(backdrop.id);
    });
  });

  $("dragBar").addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(".no-drag")) return;
    callBinding("dvDragWindow");
  });
  $("btnMin").addEventListener("click", () => callBinding("dvMinimizeWindow"));
  $("btnClose").addEventListener("click", () => callBinding("dvCloseWindow"));

  $("btnGameMenu").addEventListener("click", (event) => {
    event.stopPropagation();
    const menu = $("gameMenuPopover");
    const button = $("btnGameMenu").getBoundingClientRect();
    menu.style.left = button.left - 8 + "px";
    menu.style.bottom = window.innerHeight - button.top + 10 + "px";
    menu.classList.toggle("hidden");
  });
  document.addEventListener("keydown", keepFocusInDialog);
  // A reader picture that cannot be had leaves no empty frame or broken-image icon behind.
  $("nmImg").addEventListener("error", () => {
    const address = $("nmImg").getAttribute("src");
    if (!address) return;
    failedPictures.add(address);
    setShown("nmHeroWrap", false);
  });
  document.addEventListener("click", () => $("gameMenuPopover").classList.add("hidden"));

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
})();
