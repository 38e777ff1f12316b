// The three news cards and the reader they open.
import { openModal } from "./dialogs.js";
import { $, setShown, setText } from "./dom.js";
import { newsImageAddress } from "./format.js";
import { FALLBACK_NEWS, T } from "./texts.js";

let newsCache = { items: [], signature: null };
// Pictures that could not be had: the reader shows none rather than a broken frame.
const failedPictures = new Set();

export function renderNews(news) {
  const items = Array.isArray(news) && news.length > 0 ? news.slice(0, 3) : FALLBACK_NEWS;
  const signature = items.map((item) => String((item && item.id) || "") + String((item && item.image) || "")).join("|");
  if (signature === newsCache.signature) return;
  newsCache = { items, signature };

  const grid = $("newsGrid");
  grid.replaceChildren();
  for (const raw of items) {
    const item = raw && typeof raw === "object" ? raw : {};
    const card = document.createElement("div");
    card.className = "news-card";
    // A card is a button to the keyboard and to a screen reader: Tab reaches it, Enter and
    // Space open the reader.
    card.setAttribute("role", "button");
    card.tabIndex = 0;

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
    card.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault(); // Space would scroll
      openNews(item);
    });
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

export function setUpNews() {
  // A reader picture that cannot be had leaves no empty frame or broken-image icon behind.
  $("nmImg").addEventListener("error", () => {
    const address = $("nmImg").getAttribute("src");
    if (!address) return;
    failedPictures.add(address);
    setShown("nmHeroWrap", false);
  });
}
